#pragma once
// How many mappings of a process name a file: what tests count to see memfds mapped,
// unmapped or given back.

#include <fstream>
#include <string>
#include <string_view>

namespace orvane::testsupport {

// Lines of /proc/<pid>/maps (pid "self" by default) that mention name.
inline int mappingsNamed(std::string_view name, const std::string& pid = "self") {
    std::ifstream maps("/proc/" + pid + "/maps");
    std::string line;
    int n = 0;
    while (std::getline(maps, line))
        if (line.find(name) != std::string::npos) ++n;
    return n;
}

}  // namespace orvane::testsupport
