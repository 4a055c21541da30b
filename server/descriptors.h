#pragma once

namespace replay {

// Descriptors a session over TCP holds, as measured: its connection, the two of its pipeline's
// bus, the main context of its media thread and the file it reads make 5; JPEG adds 2.
constexpr int kDescriptorsPerSession = 7;
// What each stream a session sends over UDP adds to it, as measured: 12, four of them sockets
// for RTP and RTCP over IPv4 and IPv6.
constexpr int kDescriptorsPerUdpStream = 12;
// Kept free for connections that have no session yet, and for the server's own use.
constexpr int kSpareDescriptors = 32;
// Over TCP they fit the usual limit of 1024 descriptors with a quarter to spare.
constexpr int kDefaultMaxSessions = 100;

// Descriptors the process may still open; a large number when it has no limit.
int freeDescriptors();

// The process's limit of descriptors, or 0 when it has none.
int descriptorLimit();

} // namespace replay
