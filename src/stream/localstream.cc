// local stream opening (to be written)
