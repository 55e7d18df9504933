// libcmd of the simulated switch: the command-line configuration printer,
// which writes the running configuration as the switch's CLI shows it. Its
// own library on the switch (libcmd), hence its own file here.
#include <sstream>
#include <string>

#include "linux/safe_file.h"
#include "sim/sim.h"

using namespace sim;

namespace {

// The auto flag wins over whatever number is stored in speed. Otherwise speed indexes the table,
// and a value of 6 or more falls back to "auto" instead of reading past its end, so the bound must
// change along with the table.
std::string speedWord(const Port& p)
{
    if (p.speedAuto) return "auto";
    static const char* const words[] = {"10", "100", "1000", "?", "auto", "auto"};
    return p.speed < 6 ? words[p.speed] : "auto";
}

// Turns a set of zero-based ports into one-based CLI text, folding neighbours into ranges: ports
// 0, 1, 2 and 5 become "1-3,6". An empty set gives an empty string.
std::string portList(const PortSet& set)
{
    std::string out;
    for (uint32_t p = 0; p < uint32_t(kLogicalPorts); ++p) {
        if (!portSetHas(set.data(), p)) continue;
        uint32_t last = p;
        while (last + 1 < uint32_t(kLogicalPorts) && portSetHas(set.data(), last + 1))
            ++last;
        if (!out.empty()) out += ',';
        out += std::to_string(p + 1);
        if (last > p) {
            out += '-';
            out += std::to_string(last + 1);
        }
        // Resume at the end of the run just printed; the loop's own increment then steps past it,
        // so no port is listed twice.
        p = last;
    }
    return out;
}

// Writes one interface block, closed by "!". lport is zero-based, while the printed numbers start
// at 1; group ports count from kFirstGroupPort, so that port itself prints as link-aggregation 1.
void writeInterface(std::ostream& out, const State& s, uint32_t lport)
{
    const Port& p = s.ports[lport];
    static const char* const modes[] = {"general", "access", "trunk"};
    static const char* const priorities[] = {"low", "high", "critical"};
    if (isGroupPort(lport))
        out << "interface link-aggregation " << (lport - kFirstGroupPort + 1) << "\n";
    else
        out << "interface " << (lport + 1) << "\n";
    if (!p.description.empty()) out << " description \"" << p.description << "\"\n";
    out << (p.enabled ? " no shutdown\n" : " shutdown\n");
    out << " speed " << speedWord(p) << "\n";
    out << " duplex " << (p.duplexAuto ? "auto" : p.duplex == DUPLEX_FULL ? "full" : "half") << "\n";
    // The remainder keeps the index inside the three-entry table: a stored mode of 3 prints as
    // "general". The PoE priority below is wrapped the same way.
    out << " switchport mode " << modes[p.mode % 3] << "\n";
    out << " switchport pvid " << p.pvid << "\n";
    if (!p.trunkAllowed.empty()) {
        out << " switchport trunk allowed vlan ";
        for (size_t i = 0; i < p.trunkAllowed.size(); ++i)
            out << (i ? "," : "") << p.trunkAllowed[i];
        out << "\n";
    }
    for (const auto& [vid, code] : p.custom)
        out << " switchport general vlan " << vid << (code == MEMBER_TAGGED ? " tagged\n" : " untagged\n");
    if (lport < uint32_t(kPoePorts)) {
        out << (p.poe.enabled ? " poe enable\n" : " poe disable\n");
        // The stored maxPower is printed only for a user threshold; every other threshold type
        // reads as a class limit.
        if (p.poe.thresholdType == THRESHOLD_USER)
            out << " poe limit user " << p.poe.maxPower << "\n";
        else
            out << " poe limit class\n";
        out << " poe priority " << priorities[p.poe.priority % 3] << "\n";
    }
    out << "!\n";
}

// Builds the whole text in memory from the state, global settings first, then users, VLANs,
// groups, interfaces and static addresses.
std::string runningConfig(const State& s)
{
    std::ostringstream out;
    out << "! Running configuration\n! Generated " << localTimeText(s) << "\n!\n";
    out << "hostname \"" << s.systemName << "\"\n";
    if (s.dhcp)
        out << "ip address dhcp\n";
    else
        out << "ip address " << ipText(s.ip) << " " << ipText(s.mask) << "\n";
    out << "ip default-gateway " << ipText(s.gateway) << "\n";
    // A zero address means no server is set, so its line is left out.
    if (s.dns1) out << "ip name-server " << ipText(s.dns1) << "\n";
    if (s.dns2) out << "ip name-server " << ipText(s.dns2) << "\n";
    out << "management vlan " << s.mgmtVlan << "\n";
    out << "clock timezone " << s.tzOffset << " zone " << s.tzIndex << "\n";
    if (s.dlsEnabled) out << "clock summer-time shift " << s.dlsShift << "\n";
    for (size_t i = 0; i < s.users.size(); ++i) {
        const User& u = s.users[i];
        if (!u.name.empty())
            out << "username \"" << u.name << "\" privilege " << u.privilege << " secret encrypted "
                << u.crypt << "\n";
    }
    out << "!\n";
    for (const auto& [vid, vlan] : s.vlans)
        out << "vlan " << vid << "\n name \"" << vlan.name << "\"\n!\n";
    // Groups without a role are skipped; of the rest, all but LACP print as static.
    for (int g = 0; g < TRUNK_GROUP_NUM; ++g) {
        const Group& grp = s.groups[g];
        if (grp.role == ROLE_NONE) continue;
        out << "link-aggregation " << (g + 1) << " mode " << (grp.role == ROLE_LACP ? "lacp" : "static")
            << " members " << portList(grp.members) << "\n";
    }
    out << "!\n";
    for (uint32_t p = 0; p < uint32_t(kLogicalPorts); ++p)
        writeInterface(out, s, p);
    // The table has fixed slots, and staticUsed alone tells which entries hold an address.
    for (int i = 0; i < STATIC_MAC_SLOTS; ++i) {
        if (!s.staticUsed[i]) continue;
        out << "mac address-table static " << macText(s.staticMacs[i].mac) << " vlan " << s.staticMacs[i].vid
            << " interface " << portList(s.staticMacs[i].ports) << "\n";
    }
    out << "end\n";
    return out.str();
}

}  // namespace

extern "C" {

// mode is only recorded with the call and does not affect the output. A fault reported by the call
// object ends it before the path is examined or anything is written.
int cmd_parser_runningFile_print(int mode, const char* path)
{
    SimCall c("cmd_parser_runningFile_print");
    c.arg("mode", mode).arg("path", path);
    if (c.fault()) return c.finish(c.fault());
    std::string file = confinedTarget(path);
    // An empty result covers both a null and a refused path, so the pointer itself decides which
    // error is returned.
    if (file.empty()) return c.finish(path ? E_PATH : E_NULL);
    c.needSecrets();  // the configuration carries every account's encrypted password
    return c.finish(replaceFile(file, runningConfig(c.st())) ? 0 : E_FILE);
}

}  // extern "C"
