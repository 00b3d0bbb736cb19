// broker ids (to be written)
