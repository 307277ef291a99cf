"""run-vis's supervisor: the words, the exit codes, the text a terminal is shown, the files it
moves into place, the encoder's settings and the album's names and accounts, one module each."""
