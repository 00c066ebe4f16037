#pragma once
// The association's steps, each in the file of its responsibility (link/pairing/association*.cpp).
#include <cstddef>
#include <cstdint>

#include "common/log.h"
#include "link/link_namespace.h"
#include "link/xml/xml_requests.h"
#include "media/media_streams.h"

namespace zelto::link {

class AssocReplyReader;

// Error lines of every step name the association's entry point.
inline constexpr const char* kAssocFunction = "start_assoc_client";
#define ASSOC_ERR(...) log_err(kAssocFunction, __LINE__, __VA_ARGS__)

// Dotted text of an IPv4 address in network order, with its zero.
inline constexpr std::size_t kAssocDottedBytes = 16;
void assoc_dotted(uint32_t addr_be, char* out);
// A 16-bit value in network order, in host order.
uint16_t assoc_port_from_network(uint16_t port_be);

// The TCP connection of `ctx`'s control link with its retry policy (link kind TCP).
// kAssocAssociated when connected, else kAssocFailed.
int assoc_connect(const RequestContext& ctx, uint32_t phone_addr_be, uint16_t port_be);

// Records in `pairing` the adapter that carries `pc_ip_be`; failures are logged and change nothing.
void assoc_record_link_adapter(PairingSession& pairing, uint32_t pc_ip_be);

// The pairing proof. kAssocAssociated when the code counts as accepted, else the result to return.
int assoc_prove_pairing_code(const RequestContext& ctx, AssocReplyReader& reader, char* reply);

// GRUU (held by `ctx`'s device) and media port (into `streams`). kAssocAssociated when both (or,
// in audio re-route mode, the GRUU) arrived, else the result to return.
int assoc_fetch_gruu_and_media_port(const RequestContext& ctx, MediaStreams& streams, AssocReplyReader& reader,
                                    char* reply);

}  // namespace zelto::link
