// Guest-site hooks: what the presentation settings call.
#pragma once

// Rebuilds the game's camera projection from the applied field of view and aspect when the
// guest memory and the game's camera object are ready; otherwise nothing.
void hook_CameraProjectionRefresh();
