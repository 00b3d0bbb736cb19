// stdio file primitives (to be written)
