/*
 * Formats a single XML element per call and prints it to the MIOFILE; only the text overload
 * escapes its value, and names are written as given.
 */
#include "element_writer.h"

#include <cstring>

#include "miofile.h"
#include "parse.h"

void write_element(MIOFILE& f, int indent, const char* name, const char* text) {
    // Room for every kept byte escaped as "&#nnn;", plus the escaper's margin.
    char cut[1024];
    char escaped[(sizeof cut - 1) * 6 + 8 + 1];
    strncpy(cut, text, sizeof cut - 1);
    // strncpy adds no terminator when text has 1023 or more characters.
    cut[sizeof cut - 1] = 0;
    xml_escape(cut, escaped, sizeof escaped);
    f.printf("%*s<%s>%s</%s>\n", indent, "", name, escaped, name);
}

void write_element(MIOFILE& f, int indent, const char* name, int value) {
    f.printf("%*s<%s>%d</%s>\n", indent, "", name, value, name);
}

void write_element(MIOFILE& f, int indent, const char* name, double value) {
    f.printf("%*s<%s>%f</%s>\n", indent, "", name, value, name);
}
