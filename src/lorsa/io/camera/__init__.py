"""Cameras: the camera bases, GenICam acquisition, pushed, watch-folder, image-file and video-capture sources."""
