// The porting table against the declarations: every call and data object
// that platform/platform.h declares has a row in docs/platform-calls.md with
// every column filled, and no row names a call that is not declared. (The
// fault sweep checks the "used by" column against the requests' calls.)
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tests/unit/platform_contract.h"

namespace {

constexpr size_t kColumns = 5;  // after the call: units, changes, failure, used by, kit

std::vector<std::string> gaps(const std::string& header, const std::string& doc)
{
    const std::vector<std::string> declared = contract::declaredCalls(header);
    const std::map<std::string, contract::Row> rows = contract::tableRows(doc);
    std::vector<std::string> out;
    const std::set<std::string> names(declared.begin(), declared.end());
    for (const std::string& name : declared) {
        auto it = rows.find(name);
        if (it == rows.end()) {
            out.push_back(name + ": declared, no row in the porting table");
            continue;
        }
        const std::vector<std::string>& cells = it->second.cells;
        if (cells.size() != kColumns) {
            out.push_back(name + ": " + std::to_string(cells.size()) + " columns, not " +
                          std::to_string(kColumns));
            continue;
        }
        for (size_t i = 0; i < cells.size(); ++i)
            if (cells[i].empty()) out.push_back(name + ": column " + std::to_string(i + 2) + " is empty");
    }
    for (const auto& [name, row] : rows)
        if (!names.count(name)) out.push_back(name + ": a row for a call the header does not declare");
    return out;
}

TEST(PlatformContract, EveryDeclaredCallHasARow)
{
    const std::string header = contract::readFile(TARQ_SOURCE_DIR "/platform/platform.h");
    const std::string doc = contract::readFile(TARQ_SOURCE_DIR "/docs/platform-calls.md");
    ASSERT_GT(contract::declaredCalls(header).size(), 100u) << "the declarations were not read";
    for (const std::string& gap : gaps(header, doc))
        ADD_FAILURE() << gap;
}

// The check itself, on a header and a table small enough to see the fault.
TEST(PlatformContract, FindsACallWithoutARowAnEmptyCellAndAStaleRow)
{
    const std::string header = R"(extern "C" {
extern const char text_severity[8][64];
int sal_sys_ip_get(uint32_t* ip, uint32_t* mask);
int sal_sys_ip_set(uint32_t ip, uint32_t mask);
int sys_logic_port_num_ret(void);
})";
    const std::string doc = R"(## General
| call | units | changes | failure | used by | kit |
|---|---|---|---|---|---|
| `sal_sys_ip_get`, `text_severity` | words | nothing | any code | dxGetAbout | read |
| `sal_sys_ip_set` | words | the address | 20, 21 |  | write |
| `sal_sys_gone` | words | nothing | any code | dxGetAbout | read |
## Firmware commands
| `sys_logic_port_num_ret` | a command's table names no calls | - | - | - | - |
)";
    const std::vector<std::string> found = gaps(header, doc);
    const std::vector<std::string> expected = {
        "sal_sys_ip_set: column 5 is empty",
        "sys_logic_port_num_ret: declared, no row in the porting table",
        "sal_sys_gone: a row for a call the header does not declare",
    };
    EXPECT_EQ(found, expected);
}

}  // namespace
