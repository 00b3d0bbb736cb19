// URL fetch and reader (to be written)
