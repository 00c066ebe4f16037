/*
 * Fixed integer constants number the request kinds 1 to 31 and the response kinds 1 to 5, each set
 * with first and last bounds; the two sets overlap in value.
 */
#pragma once
// The kind numbers by which the soft device asks the phone link for a message, and by which the
// link builds it. Each name follows the element the message carries.

namespace zelto::common {

// Requests (1-31).
inline constexpr int XML_REQ_GRUU_REQUEST = 1;
inline constexpr int XML_REQ_DESKPHONE_SIGNOUT = 2;
inline constexpr int XML_REQ_VERSION = 3;
inline constexpr int XML_REQ_MEDIA_PORT = 4;
inline constexpr int XML_REQ_NOTIFY_ENUMERATING_COMPLETED = 5;
inline constexpr int XML_REQ_NOTIFY_PAIRED = 6;
inline constexpr int XML_REQ_PB_START = 7;
inline constexpr int XML_REQ_PB_STOP = 8;
inline constexpr int XML_REQ_MIC_START = 9;
inline constexpr int XML_REQ_MIC_STOP = 10;
inline constexpr int XML_REQ_LC_INCOMING_CALL = 11;
inline constexpr int XML_REQ_LC_OUTGOING_CALL = 12;
inline constexpr int XML_REQ_LC_IN_CALL = 13;
inline constexpr int XML_REQ_LC_MUTE = 14;
inline constexpr int XML_REQ_LC_UNMUTE = 15;
inline constexpr int XML_REQ_LC_HOLD_CALL = 16;
inline constexpr int XML_REQ_LC_RESUME_CALL = 17;
inline constexpr int XML_REQ_LC_END_CALL = 18;
inline constexpr int XML_REQ_LOCAL_USER_NAME = 19;
inline constexpr int XML_REQ_CALL_STATUS = 20;
inline constexpr int XML_REQ_OTHER_PARTY_NAME = 21;
inline constexpr int XML_REQ_OTHER_PARTY_NUMBER = 22;
inline constexpr int XML_REQ_NORVEX_VERSION = 23;
inline constexpr int XML_REQ_CLIENT_IP_ADDRESS = 24;
inline constexpr int XML_REQ_PC_APP_SRTP_KEY = 25;
inline constexpr int XML_REQ_WEB_SERVER_CONFIG = 26;
inline constexpr int XML_REQ_TAVIX_DISPLAY_NAME = 27;
inline constexpr int XML_REQ_PC_LOCK_STATUS = 28;
inline constexpr int XML_REQ_PASSCODE = 29;
inline constexpr int XML_REQ_PASSCODE_ACK = 30;
inline constexpr int XML_REQ_QOS_DSCP_VALUE = 31;
// The bounds copy the lowest and highest names, and the values run without gaps, so LAST - FIRST +
// 1 gives the count of 31. A kind added past 31 must also move XML_REQ_LAST, or a check of FIRST
// <= kind <= LAST would reject it.
inline constexpr int XML_REQ_FIRST = XML_REQ_GRUU_REQUEST;
inline constexpr int XML_REQ_LAST = XML_REQ_QOS_DSCP_VALUE;

// Responses (1-5).
inline constexpr int XML_RSP_SIGNIN_LC_SIGN_OUT = 1;
inline constexpr int XML_RSP_SIGNIN_NOT_ALLOWED = 2;
inline constexpr int XML_RSP_SIGNIN_ENUMERATING = 3;
inline constexpr int XML_RSP_DISMISS_SIGNIN_HELP = 4;
inline constexpr int XML_RSP_SIGNIN_HELP = 5;
// As with the requests, a response added past 5 must move XML_RSP_LAST too.
inline constexpr int XML_RSP_FIRST = XML_RSP_SIGNIN_LC_SIGN_OUT;
inline constexpr int XML_RSP_LAST = XML_RSP_SIGNIN_HELP;

}  // namespace zelto::common
