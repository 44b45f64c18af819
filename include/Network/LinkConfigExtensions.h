// An extension of the LinkConfig family: keys that let a program find a dead peer in
// seconds. It adds no function; the keys go through LinkConfig::SetValue and GetValue
// (Network/LinkConfig.h) with the same conventions as the four keys there: exact
// names, the int and the bool forms alike, NotFound never for these names,
// SocketOptionFailed when the socket refuses the option (and always once the link has
// closed its socket), a failed read leaving `*value` unchanged.
//
// "KeepAlive" alone switches probing on, but the system's first probe then comes after
// two hours of silence, which no program can wait for. These keys set its timing, and
// bound how long sent data may stay unacknowledged:
//
//   "KeepAliveIdle"      seconds of silence before the first probe (at least 1)
//   "KeepAliveInterval"  seconds between unanswered probes (at least 1)
//   "KeepAliveCount"     unanswered probes after which the connection is dropped
//   "UserTimeout"        milliseconds that sent data may stay unacknowledged before
//                        the connection is dropped; 0 gives back the system's own
//
// The timing takes effect while "KeepAlive" is on; set it on a link that is open, from
// the owner's opened callback say. A connection dropped this way ends the link as any
// other failure does: its pending receives complete, and the owner's closed callback
// follows. With KeepAlive on, KeepAliveIdle 2, KeepAliveInterval 1 and KeepAliveCount
// 3, a link to a host that has vanished is closed about 5 seconds after it last heard
// from it; a link with data in flight is not probed, and UserTimeout is what ends it.
// On Linux a UserTimeout that is set also bounds the probes: the link goes when the
// first of the two runs out.
//
// "UserTimeout" is kept in whole seconds, the unit of the option it maps to on
// Windows: a value is rounded up to the next second and reads back as that many
// seconds in milliseconds (1500 reads back as 2000), on Linux too, so that a program
// sees the same on both. Linux has each of the four as a socket option of its own.
// Windows (version 10 1709 and later) has the three keep-alive options in the same
// units, and a retransmission bound in seconds for "UserTimeout". Windows
// offers nothing else to read back the keep-alive timing with, and the older way to
// set it (one control call for idle time and interval together, which also switches
// probing on and cannot set the count) is not used, so where those options are
// missing the keys fail with SocketOptionFailed instead of changing something else.
#pragma once

#include "Network/LinkConfig.h"
