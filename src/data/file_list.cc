// file list (to be written)
