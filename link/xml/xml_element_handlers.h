#pragma once
// The handlers of the elements that dispatch_link_document looks for. Each gets what the link acts
// on, the whole document and the text after the element's tag.
#include <string_view>

#include "link/xml/link_context.h"

namespace zelto::link {

namespace xml_elements {

// Sign-in, GRUU, keypad and pairing state of the phone.
void on_signin(const LinkContext& ctx, std::string_view document, std::string_view after_tag);
void on_gruu(const LinkContext& ctx, std::string_view document, std::string_view after_tag);
void on_dtmf(const LinkContext& ctx, std::string_view document, std::string_view after_tag);
void on_seek_signout(const LinkContext& ctx, std::string_view document, std::string_view after_tag);
void on_status(const LinkContext& ctx, std::string_view document, std::string_view after_tag);
void on_signin_state(const LinkContext& ctx, std::string_view document, std::string_view after_tag);

// The media sessions and their SRTP keys.
void on_pb_start(const LinkContext& ctx, std::string_view document, std::string_view after_tag);
void on_mic_start(const LinkContext& ctx, std::string_view document, std::string_view after_tag);
void on_pause(const LinkContext& ctx, std::string_view document, std::string_view after_tag);
void on_resume(const LinkContext& ctx, std::string_view document, std::string_view after_tag);
void on_srtp_key(const LinkContext& ctx, std::string_view document, std::string_view after_tag);
void on_srtp_encryption(const LinkContext& ctx, std::string_view document, std::string_view after_tag);

// The phone's settings for this PC: web server and DSCP marking.
void on_web_server_config(const LinkContext& ctx, std::string_view document, std::string_view after_tag);
void on_qos_dscp(const LinkContext& ctx, std::string_view document, std::string_view after_tag);

}  // namespace xml_elements

}  // namespace zelto::link
