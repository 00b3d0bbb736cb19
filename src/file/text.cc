// text conversion (to be written)
