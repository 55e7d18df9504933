// The API reference (docs/api.md) against the dispatcher: the method table
// there must list exactly the methods of the dispatcher's table, in its
// order, with the same save rule and whether this build answers them, and
// every method must have its own section.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/tarq_client.h"

namespace {

namespace fs = std::filesystem;

// Cells keep the text of the document instead of becoming flags. A cell that reads neither "yes"
// nor "no" therefore shows up as a difference, with its own wording in the message.
struct ReferenceRow {
    std::string name;
    std::string answered;
    std::string saves;
};

// Strips blanks, tabs and backticks from both ends in whatever mix they come, so " `swxCyclePower`
// " becomes "swxCyclePower". Characters between the ends stay, and text made of nothing but these
// gives an empty string.
std::string trim(std::string_view text)
{
    const size_t first = text.find_first_not_of(" \t`");
    if (first == std::string_view::npos) return {};
    const size_t last = text.find_last_not_of(" \t`");
    return std::string(text.substr(first, last - first + 1));
}

// The line must not be empty, since substr(1) throws on an empty string; parseReference() passes
// only lines that start with "| `". The closing '|' adds no empty cell, because getline fails once
// nothing is left: "| `a` | yes | no |" gives a, yes and no.
std::vector<std::string> cellsOf(const std::string& line)
{
    std::vector<std::string> cells;
    std::stringstream in(line.substr(1));  // past the leading '|'
    std::string cell;
    while (std::getline(in, cell, '|'))
        cells.push_back(trim(cell));
    return cells;
}

struct Reference {
    std::vector<ReferenceRow> table;    // rows of "## Method table"
    std::vector<std::string> sections;  // "### `name`" headings under "## Methods"
};

Reference parseReference(const std::string& doc)
{
    Reference ref;
    std::istringstream in(doc);
    std::string line, part;
    while (std::getline(in, line)) {
        // A "### " heading does not match here, as its third character is '#', so method headings
        // leave the current part unchanged. Lines before the first "## " heading belong to an
        // empty part and are ignored.
        if (line.rfind("## ", 0) == 0) {
            part = line.substr(3);
            continue;
        }
        // The backtick tells method rows from the table's heading row and its line of dashes, so a
        // method name written without backticks is not read as a row.
        if (part == "Method table" && line.rfind("| `", 0) == 0) {
            const std::vector<std::string> cells = cellsOf(line);
            // A row with too few cells gets empty strings, which later differ from both "yes" and
            // "no" and are reported, instead of an index past the end.
            ref.table.push_back({cells.size() > 0 ? cells[0] : "", cells.size() > 1 ? cells[1] : "",
                                 cells.size() > 2 ? cells[2] : ""});
        } else if (part == "Methods" && line.rfind("### ", 0) == 0) {
            ref.sections.push_back(trim(line.substr(4)));
        }
    }
    return ref;
}

const char* yesNo(bool flag)
{
    return flag ? "yes" : "no";
}

// Every way the reference and the table differ, one line each; empty when
// they agree.
std::vector<std::string> disagreements(const std::string& doc, std::span<const MethodEntry> table)
{
    const Reference ref = parseReference(doc);
    std::vector<std::string> out;
    // Sets make the comparison independent of order and give the messages a stable, sorted order.
    // They also hide repeated names, which is why the row counts are compared further down.
    std::set<std::string> documented, dispatched;
    for (const ReferenceRow& row : ref.table)
        documented.insert(row.name);
    for (const MethodEntry& entry : table)
        dispatched.insert(entry.name);
    for (const std::string& name : dispatched)
        if (!documented.count(name))
            out.push_back(name + ": in the dispatcher, not in the reference's method table");
    for (const std::string& name : documented)
        if (!dispatched.count(name))
            out.push_back(name + ": in the reference's method table, not in the dispatcher");
    // Rows are compared by position only when both sides hold the same names. Otherwise one
    // missing row would shift all rows after it and bury the real difference under follow-up
    // messages.
    if (out.empty()) {
        for (size_t i = 0; i < table.size() && i < ref.table.size(); ++i) {
            const ReferenceRow& row = ref.table[i];
            const MethodEntry& entry = table[i];
            if (row.name != entry.name) {
                out.push_back("row " + std::to_string(i + 1) + ": the reference lists " + row.name +
                              ", the dispatcher compares " + entry.name);
                // The flags of two different methods say nothing about each other, so only the
                // order is reported for this row.
                continue;
            }
            if (row.answered != yesNo(entry.handler != nullptr))
                out.push_back(row.name + ": answered is \"" + row.answered + "\", the dispatcher says " +
                              yesNo(entry.handler != nullptr));
            if (row.saves != yesNo(entry.kind == METHOD_CHANGES))
                out.push_back(row.name + ": saves is \"" + row.saves + "\", the dispatcher says " +
                              yesNo(entry.kind == METHOD_CHANGES));
        }
        // With equal name sets, different lengths can only come from a repeated name.
        if (ref.table.size() != table.size()) out.push_back("the reference lists a method more than once");
    }
    // Sections are checked by name alone, whatever the table comparison found, and their order in
    // the document is free.
    std::set<std::string> sections;
    for (const std::string& name : ref.sections) {
        if (!sections.insert(name).second) out.push_back(name + ": more than one section");
        if (!dispatched.count(name))
            out.push_back(name + ": a section for a method the dispatcher does not know");
    }
    for (const std::string& name : dispatched)
        if (!sections.count(name)) out.push_back(name + ": no section under \"## Methods\"");
    return out;
}

std::string readReference()
{
    // The source tree holds the reference; this file sits in tests/unit of it.
    const fs::path path = fs::path(__FILE__).parent_path().parent_path().parent_path() / "docs" / "api.md";
    std::ifstream in(path);
    // This check does not stop the test. With an unreadable file the text stays empty, and every
    // dispatcher method is then reported as missing as well.
    EXPECT_TRUE(in) << "cannot open " << path;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string joined(const std::vector<std::string>& lines)
{
    std::string out;
    for (const std::string& line : lines)
        out += line + "\n";
    return out;
}

// Changes only the first occurrence. When the wanted text is not in the document the check fails
// and names it, so a test case that no longer fits docs/api.md is noticed instead of running on
// unchanged text.
std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

}  // namespace

TEST(ApiReference, MethodTableAgreesWithTheDispatcher)
{
    const std::string doc = readReference();
    const std::vector<std::string> found = disagreements(doc, dispatchTable());
    EXPECT_TRUE(found.empty()) << "docs/api.md and the dispatcher's table disagree:\n" << joined(found);
    EXPECT_EQ(parseReference(doc).table.size(), dispatchTable().size());
}

// The check itself: each kind of drift in the reference is reported.
TEST(ApiReference, EachDisagreementIsReported)
{
    const std::string doc = readReference();
    // The from text must stand in the document exactly as written, spacing and line breaks
    // included. The case that swaps two rows keeps the set of names intact, so only the comparison
    // by position can report it; it also relies on dxGetAbout being the table's first method.
    struct Case {
        const char* from;
        const char* to;
        const char* expected;
    } cases[] = {
        {"| `swxCyclePower` | yes | no |\n", "", "swxCyclePower: in the dispatcher, not in the reference"},
        {"| `swxCyclePower` | yes | no |\n", "| `swxCyclePower` | yes | no |\n| `swxFoo` | yes | no |\n",
         "swxFoo: in the reference's method table, not in the dispatcher"},
        {"| `dxSetTimeSettings` | yes | yes |", "| `dxSetTimeSettings` | yes | no |",
         "dxSetTimeSettings: saves is \"no\", the dispatcher says yes"},
        {"| `dxGetAbout` | yes | no |", "| `dxGetAbout` | no | no |",
         "dxGetAbout: answered is \"no\", the dispatcher says yes"},
        {"| `dxGetAbout` | yes | no |\n| `dxSetCloudServerUrl` | yes | yes |",
         "| `dxSetCloudServerUrl` | yes | yes |\n| `dxGetAbout` | yes | no |",
         "row 1: the reference lists dxSetCloudServerUrl, the dispatcher compares dxGetAbout"},
        {"### `swxGetMIB`", "### `swxGetMib`", "swxGetMIB: no section under"},
    };
    for (const Case& c : cases) {
        // Each case edits a fresh copy of the document. The expected text is searched for within
        // all messages, because one edit can cause several: renaming the swxGetMIB heading reports
        // an unknown section as well as a missing one.
        const std::string found = joined(disagreements(replaced(doc, c.from, c.to), dispatchTable()));
        EXPECT_NE(found.find(c.expected), std::string::npos) << c.expected << "\nfound:\n" << found;
    }
}
