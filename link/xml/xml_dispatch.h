#pragma once
// What the session does with each XML document the phone sends: the first element tag of a fixed
// list that the document contains decides. The effects are HID requests for the UC client, answers
// to the phone, the session state and the flags and keys that the soft USB device, the audio
// threads and the tray read.
#include <array>
#include <cstddef>
#include <string_view>

#include "link/xml/document_lines.h"
#include "link/xml/link_context.h"
#include "media/media_streams.h"

namespace zelto::link {

// The kinds of document the dispatch tells apart (the elements it looks for).
inline constexpr std::size_t kDispatchedKinds = 20;
// One line throttle per kind of document; a control link's reception keeps its own set.
using DispatchLineGates = std::array<DocumentLineGate, kDispatchedKinds>;

// Acts on one whole document (as cut by DocumentSplitter) with what `ctx` holds, its lines
// throttled by `gates`. Runs on the session thread.
void dispatch_link_document(const LinkContext& ctx, std::string_view document, DispatchLineGates& gates);

// The traffic type that a DSCP value named by the phone asks for (QosTrafficType).
int qos_traffic_type_for_dscp(int dscp);

// Marks the socket of `streams` (the session's, from its context) with a traffic type: 1 on
// success, -1 on failure. The default is media_socket_qos; tests install their own. nullptr
// restores the default.
using QosMarker = int (*)(MediaStreams& streams, int traffic_type);
void set_xml_dispatch_qos_marker(QosMarker marker);

}  // namespace zelto::link
