#pragma once
// The handlers of the elements that dispatch_xml_document looks for. Each gets the whole document
// and the text after the element's tag.
#include <string_view>

namespace zelto::link {

namespace xml_elements {

// Sign-in, GRUU, keypad and pairing state of the phone.
void on_signin(std::string_view document, std::string_view after_tag);
void on_gruu(std::string_view document, std::string_view after_tag);
void on_dtmf(std::string_view document, std::string_view after_tag);
void on_seek_signout(std::string_view document, std::string_view after_tag);
void on_status(std::string_view document, std::string_view after_tag);
void on_signin_state(std::string_view document, std::string_view after_tag);

// The media sessions and their SRTP keys.
void on_pb_start(std::string_view document, std::string_view after_tag);
void on_mic_start(std::string_view document, std::string_view after_tag);
void on_pause(std::string_view document, std::string_view after_tag);
void on_resume(std::string_view document, std::string_view after_tag);
void on_srtp_key(std::string_view document, std::string_view after_tag);
void on_srtp_encryption(std::string_view document, std::string_view after_tag);

// The phone's settings for this PC: web server and DSCP marking.
void on_web_server_config(std::string_view document, std::string_view after_tag);
void on_qos_dscp(std::string_view document, std::string_view after_tag);

}  // namespace xml_elements

}  // namespace zelto::link
