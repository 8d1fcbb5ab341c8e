#include "file_names.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "error_numbers.h"
#include "filesys.h"
#include "parse_lines.h"
#include "str_util.h"
#include "url.h"

namespace {

constexpr char soft_link_tag[] = "<soft_link>";

// The first line of the file at `path`, at most len - 1 characters; false when the file
// cannot be opened or is empty.
bool read_first_line(const char* path, char* line, int len) {
    FILE* f = nuvix_fopen(path, "r");
    if (!f) return false;
    bool got = fgets(line, len, f) != nullptr;
    fclose(f);
    return got;
}

// The file to consult for `virtual_name`: false when the name is used as it stands (a
// symbolic link the system follows, or nothing readable).
bool read_link_line(const char* virtual_name, char* line, int len) {
    if (is_symlink(virtual_name)) return false;
    return read_first_line(virtual_name, line, len);
}

}  // namespace

int nuvix_resolve_filename(const char* virtual_name, char* physical_name, int len) {
    if (!virtual_name) return ERR_NULL;
    if (len > 0) copy_truncated(physical_name, len, virtual_name, strlen(virtual_name));
    char line[512];
    if (read_link_line(virtual_name, line, sizeof line) && len > 0) {
        parse_str(line, soft_link_tag, physical_name, len);
    }
    return 0;
}

int nuvix_resolve_filename_s(const char* virtual_name, std::string& physical_name) {
    if (!virtual_name) return ERR_NULL;
    physical_name = virtual_name;
    char line[512];
    if (read_link_line(virtual_name, line, sizeof line)) {
        parse_str(line, soft_link_tag, physical_name);
    }
    return 0;
}

std::string resolve_soft_link(const char* project_dir, const char* soft_link) {
    char line[1024];
    std::string target;
    if (!read_first_line(soft_link, line, sizeof line)) return "";
    if (!parse_str(line, soft_link_tag, target)) return "";
    std::string prefix = std::string("../../") + project_dir + "/";
    if (target.compare(0, prefix.size(), prefix) != 0) return "";
    return target.substr(prefix.size());
}

void url_to_project_dir(const char* url, char* dir, int len) {
    std::vector<char> escaped(strlen(url) + 1);
    escape_project_url(url, escaped.data());
    if (len > 0) snprintf(dir, static_cast<size_t>(len), "%s/%s", "projects", escaped.data());
}
