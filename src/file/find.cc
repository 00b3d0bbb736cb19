// directory enumeration (to be written)
