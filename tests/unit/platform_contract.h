// The porting table of the platform calls (docs/platform-calls.md) read as
// data, and the calls platform/platform.h declares: the contract test and the
// fault sweep hold them against each other and against what the agent does.
#pragma once
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace contract {

struct Row {
    std::vector<std::string> cells;  // units, changes, failure, used by, kit
};

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::string trimmed(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Every row of the call tables, by each call its first cell names. The
// firmware commands' table is not a table of calls and is left out.
inline std::map<std::string, Row> tableRows(const std::string& doc)
{
    std::map<std::string, Row> rows;
    std::istringstream in(doc);
    std::string line;
    bool commands = false;
    const std::regex name("`([A-Za-z_][A-Za-z0-9_]*)`");
    while (std::getline(in, line)) {
        if (line.rfind("## ", 0) == 0) commands = line == "## Firmware commands";
        if (commands || line.rfind("| `", 0) != 0) continue;
        std::vector<std::string> cells;
        std::stringstream parts(line.substr(1));
        std::string cell;
        while (std::getline(parts, cell, '|'))
            cells.push_back(trimmed(cell));
        if (cells.empty()) continue;
        const std::string first = cells.front();
        cells.erase(cells.begin());
        for (auto it = std::sregex_iterator(first.begin(), first.end(), name); it != std::sregex_iterator();
             ++it)
            rows[(*it)[1]] = Row{cells};
    }
    return rows;
}

// The functions and data objects a header declares inside its extern "C" block.
inline std::vector<std::string> declaredCalls(const std::string& header)
{
    std::vector<std::string> names;
    const size_t start = header.find("extern \"C\" {");
    if (start == std::string::npos) return names;
    const std::string body = header.substr(start);
    const std::regex call(R"(\b((?:sal|sys|fds|cmd)_[A-Za-z0-9_]+)\s*\()");
    const std::regex data(R"(extern const [A-Za-z_][A-Za-z0-9_]* ([A-Za-z_][A-Za-z0-9_]*)\[)");
    for (const std::regex* re : {&call, &data})
        for (auto it = std::sregex_iterator(body.begin(), body.end(), *re); it != std::sregex_iterator();
             ++it)
            names.push_back((*it)[1]);
    return names;
}

// Whether a journal name ("sal_sys_ip_get", "user_mibtbls.ops[3]") is a
// platform call or data object rather than a firmware command.
inline std::string platformName(const std::string& journalName)
{
    const std::string name = journalName.substr(0, journalName.find('.'));
    static const std::regex platform(R"((sal|sys|fds|cmd)_.*|tz_info|text_severity|user_mibtbls)");
    return std::regex_match(name, platform) ? name : std::string();
}

}  // namespace contract
