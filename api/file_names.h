// Logical file names of a task. The client leaves each input and application file in the
// slot directory under its logical name, either as a symbolic link or as a link file whose
// first line holds <soft_link>path</soft_link>; these functions give the path to open.
#pragma once

#include <string>

// The physical name of `virtual_name` into physical_name (len bytes, cut to fit): the
// name itself for a symbolic link, a missing or unreadable file, or a file whose first
// line (511 characters) holds no soft_link element; else that element's text. 0, or
// ERR_NULL for a null name. Never fails on the file itself: the later open reports that.
int nuvix_resolve_filename(const char* virtual_name, char* physical_name, int len);
// The same into a string (a link's path up to 1023 characters).
int nuvix_resolve_filename_s(const char* virtual_name, std::string& physical_name);

// The file's name within project directory `project_dir` when the link file `soft_link`
// points at "../../<project_dir>/<name>"; empty when it points elsewhere, holds no link on
// its first line (1023 characters) or cannot be read.
std::string resolve_soft_link(const char* project_dir, const char* soft_link);

// The directory of the project at `url`: "projects/" and the URL in file-name-safe form,
// cut to len - 1 characters.
void url_to_project_dir(const char* url, char* dir, int len);
