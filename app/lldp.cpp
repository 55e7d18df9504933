// The LLDP neighbour table and swxGetMIB.
#include "app/lldp.h"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "app/handlers.h"
#include "app/logical_ports.h"
#include "app/replies.h"
#include "platform/platform.h"
#include "platform/records.h"

namespace {

// Local ports the record may name; anything above is not a port of ours.
// The converted chassis ID and the short texts are built in buffers of these
// sizes; longer texts are cut to fit.
constexpr size_t CHASSIS_TEXT_SIZE = 257;
constexpr size_t SHORT_TEXT_SIZE = 16;

// Indexed by the IEEE 802.1AB capability number.
constexpr const char* CAPABILITIES[] = {
    "Other", "Repeater", "Bridge", "WLAN", "Router", "Telephone", "DOCSIS cable device", "Station Only"};

// A text field of the record, read no further than its width: the platform
// terminates its texts, but a field that is not terminated must not lead the
// read into the next one.
std::string fieldText(const unsigned char* record, size_t offset, size_t width)
{
    const char* start = recText(record, offset);
    return std::string(start, strnlen(start, width));
}

// The highest capability number whose name occurs in the text; 0 for none.
int highestCapability(const std::string& capabilities)
{
    for (int number = static_cast<int>(std::size(CAPABILITIES)) - 1; number > 0; --number)
        if (capabilities.find(CAPABILITIES[number]) != std::string::npos) return number;
    return 0;
}

// A port ID of digits only is sent as its decimal value, which drops its
// leading zeros; the value is written from the digits themselves, so a port
// ID too long for a 32-bit number keeps every significant digit. An empty
// port ID stays empty. Any other port ID is sent unchanged.
std::string remotePortText(const std::string& portId)
{
    if (!remote_port_id_isString(portId.c_str())) return portId;
    const size_t firstSignificant = portId.find_first_not_of('0');
    if (firstSignificant == std::string::npos) return portId.empty() ? "" : "0";
    return portId.substr(firstSignificant);
}

bool hasIpv4Management(const unsigned char* record)
{
    return record[lldpremote::MGMT_FLAG] == MGMT_PRESENT &&
           recGet<int8_t>(record, lldpremote::MGMT_SUBTYPE) == MGMT_FAMILY_IPV4 &&
           recGet<int16_t>(record, lldpremote::CHASSIS_SUBTYPE) == CHASSIS_SUBTYPE_MAC;
}

// The members that only a neighbour with a MAC chassis ID and an IPv4
// management address carries.
void addManagedMembers(cJSON* item, const unsigned char* record)
{
    const unsigned char* ip = record + lldpremote::MGMT_IPV4;
    char ipText[SHORT_TEXT_SIZE] = {};
    std::snprintf(ipText, sizeof ipText, "%d.%d.%d.%d", ip[0], ip[1], ip[2], ip[3]);
    char subtype[SHORT_TEXT_SIZE] = {};
    std::snprintf(subtype, sizeof subtype, "%d", recGet<int16_t>(record, lldpremote::PORT_SUBTYPE));
    const std::string capabilities = fieldText(record, lldpremote::SYS_CAP, lldpremote::SYS_CAP_SIZE);
    const std::string portId = fieldText(record, lldpremote::PORT_ID, lldpremote::PORT_ID_SIZE);

    addJsonObjectStringItem(item, "ip", ipText);
    addJsonObjectIntItem(item, "cap", highestCapability(capabilities));
    addJsonObjectStringItem(item, "name",
                            fieldText(record, lldpremote::SYS_NAME, lldpremote::SYS_NAME_SIZE).c_str());
    addJsonObjectStringItem(item, "desc",
                            fieldText(record, lldpremote::SYS_DESC, lldpremote::SYS_DESC_SIZE).c_str());
    addJsonObjectStringItem(item, "rport", remotePortText(portId).c_str());
    addJsonObjectStringItem(item, "sub", subtype);
}

// Appends the object of one neighbour record, unless the record names no
// port of ours or no chassis.
void appendNeighbour(cJSON* array, const unsigned char* record)
{
    const uint32_t localPort = recGet<uint32_t>(record, lldpremote::LOCAL_PORT);
    const std::string chassis = fieldText(record, lldpremote::CHASSIS_ID, lldpremote::CHASSIS_ID_SIZE);
    if (localPort >= LLDP_LOCAL_PORT_LIMIT || chassis.empty()) return;

    char mac[CHASSIS_TEXT_SIZE] = {};
    _json_validstr_conv(chassis.c_str(), mac, sizeof mac);
    cJSON* item = createJsonObject();
    addJsonArrayItem(array, item);
    addJsonObjectIntItem(item, "lport", static_cast<int32_t>(localPort + 1));
    addJsonObjectStringItem(item, "mac", mac);
    if (hasIpv4Management(record)) addManagedMembers(item, record);
}

}  // namespace

int _json_validstr_conv(const char* source, char* dest, size_t destSize)
{
    if (!source || !dest || destSize == 0) return 0;
    for (size_t i = 0; source[i] != '\0' && i + 1 < destSize; ++i) {
        const auto c = static_cast<unsigned char>(source[i]);
        dest[i] = c < 32 || c >= 127 ? ' ' : source[i];
    }
    return 0;
}

int remote_port_id_isString(const char* text)
{
    if (!text) return 0;
    for (; *text; ++text)
        if (*text < '0' || *text > '9') return 0;
    return 1;
}

void vdGenLldpMibJson(cJSON* array)
{
    const uint32_t frontCount = frontPortCount(logicalPortCount());
    for (uint32_t port = 0; port < frontCount; ++port) {
        for (uint8_t index = 0; index < LLDP_NEIGHBOURS_PER_PORT; ++index) {
            unsigned char record[LLDP_REMOTE_SIZE] = {};
            if (sal_lldp_portRemoteEntryInfo_get(port, index, record) != 0) continue;
            appendNeighbour(array, record);
        }
    }
}

void swxGetMibHandle(cJSON* request)
{
    if (!checkCommonParams(request)) return;
    cJSON* mib;
    JsonPtr reply = beginListReply(request, "mib", &mib);
    vdGenLldpMibJson(mib);
    sendReply(std::move(reply));
}
