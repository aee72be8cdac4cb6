"""Line I/O: cameras (lorsa.io.camera), triggers (lorsa.io.trigger), result sinks (lorsa.io.sink) and the factory that builds them from the site configuration."""
