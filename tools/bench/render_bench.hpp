// Speed and memory of the receipt renderer, in-process.
#pragma once

// Prints the figures of a typical receipt and of hostile streams; false when a
// render fails to make a picture.
bool benchRender(bool quick);
