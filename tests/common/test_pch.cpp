// The precompiled test headers of one folder are built with this file.
