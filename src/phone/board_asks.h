#pragma once

// The vorn board's door to the gateway's ask store: the board shows and answers the same
// pending asks phones do, and its watched session decides which requests are held for it.
// Thread: any; the store locks inside.

#include "vorn/boardasks.h"

#include <memory>

class GatewayState;

std::shared_ptr<BoardAsks> phone_board_asks(std::shared_ptr<GatewayState> gateway);
