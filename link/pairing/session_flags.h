#pragma once
// Why a pairing failed (PairingSession::pair_error_state).

namespace zelto::link {

enum PAIR_ERROR_STATE : int { PAIR_ERR_NONE = 0, PAIR_ERR_INVALID_CODE = 1, PAIR_ERR_NETWORK = 2 };

}  // namespace zelto::link
