// Pixel-format conversion of GenTL buffers to 8-bit BGR, compiled into
// lorsa.io.camera.gentl_grabber.
//
// Ref to_bgr(const Ref& params, const Ref& comp, const Ref& node_fmt);
//   The whole conversion behind GentlGrabber._to_bgr(comp, node_fmt=None).
//   Call with the GIL held; it releases the GIL around the pixel work itself.
//   params   : the camera's `params` map (None is taken as empty); only
//              "bayer_cv_code" is read, at every call.
//   comp     : the buffer's first image component: `data` (flat array of samples;
//              None/missing -> CameraError "empty payload (unsupported payload type?)"),
//              `width`, `height`, `data_format` ("Mono8" when missing) and
//              `num_components_per_pixel` (1 when missing, 0 or empty).
//   node_fmt : the camera's PixelFormat node value, or None; used instead of
//              comp.data_format when it is non-empty.
//   Returns a newly allocated uint8 array (height x width x 3 for every supported
//   family) that never shares memory with comp.data. Raises CameraError
//   (lorsa.io.camera.base) with the fixed operator texts; OpenCV failures surface as
//   cv2.error (RuntimeError when cv2 is not importable); attribute/int() failures of
//   the component propagate unchanged. Reads the module attributes `_BAYER_MAP` and
//   `_PACK_RE` of lorsa.io.camera.gentl_grabber at each call.
//
// void bind_pixel_functions(Module& m);
//   Adds `_packing_of`, `_unpack`, `_bit_shift`, `_BAYER_MAP` and `_PACK_RE` to the
//   module `m` (lorsa.io.camera.gentl_grabber).
#pragma once
#include "lorsa/_native/support.hpp"

namespace lorsa {

Ref to_bgr(const Ref& params, const Ref& comp, const Ref& node_fmt);

void bind_pixel_functions(Module& m);

}  // namespace lorsa
