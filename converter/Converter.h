// The nexconvert program: command line, start-up, frame loop, shut-down.
#ifndef NEX_CONVERTER_CONVERTER_H
#define NEX_CONVERTER_CONVERTER_H

/// Runs the converter with the program's arguments; returns the exit code.
int runConverter(int argc, char** argv);

#endif
