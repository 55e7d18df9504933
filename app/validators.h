// Checks of the texts the service sends for the management interface
// (dxSetNetworkSettings, swxSetSystemSettings). Each takes texts that may be
// null (a member the request left out) and returns 0 when they are
// acceptable, else the code the request is answered with:
//   497  a text is missing
//   19   a system name the switch refuses
//   20   an address the platform's address check refuses, or one that does
//        not convert to an address at all
//   -1   a part of a dotted-decimal address outside 0..255
//   22   a gateway that is no usable host of the address's subnet (or a mask
//        that does not convert)
//   any other non-zero value: a platform call failed (its own code); for
//        strIp_validate the text splitter's (no '.', a part too long).
// The exact forms of address text the platform accepts are the platform's.
#pragma once

// The answer to a part of a dotted-decimal address outside 0..255: no
// platform code, the table's own.
constexpr int ADDRESS_PART_OUT_OF_RANGE = -1;

// Dotted-decimal IPv4 address: four parts, each 0..255; else -1 or the
// splitter's code, with "data" naming member (the request's member name;
// "address" when none is given) and the part.
int strIp_validate(const char* text, const char* member = nullptr);

// System name: 1 to 255 characters, ASCII letters, digits and '-', starting
// with a letter and not ending with '-'.
int systemName_validate(const char* name);

// Both DNS server addresses present, convertible and accepted by the
// platform; else 20.
int dns_validate(const char* first, const char* second);

// Address and gateway accepted by the platform (a zero address skips that
// check) and the gateway a usable host of the address's subnet.
// A text that is missing or does not convert is never compared as an unset
// value: the address or the gateway answers 20, the mask 22 (a mask that is
// not a mask cannot place the gateway in the subnet). So with DHCP on the
// mask must still be given whenever the address is.
int domain_validate(const char* address, const char* gateway, const char* mask);
