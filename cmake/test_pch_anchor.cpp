// The test programs' precompiled header is made from this file: it has no code of its own.
