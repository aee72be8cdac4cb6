// The object the shared precompiled header is made with (see CMakeLists.txt); it holds nothing.
