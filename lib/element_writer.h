// One-line elements for record writers: `indent` blanks, then <name>value</name> and a
// line end.
#pragma once

class MIOFILE;

// Text, XML-escaped; up to 1023 characters are kept whole (the records' longest text
// fields hold no more), anything beyond is cut.
void write_element(MIOFILE& f, int indent, const char* name, const char* text);
// Integers and flags with "%d".
void write_element(MIOFILE& f, int indent, const char* name, int value);
// Numbers with "%f".
void write_element(MIOFILE& f, int indent, const char* name, double value);
