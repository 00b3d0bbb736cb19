// data stream dispatch (to be written)
