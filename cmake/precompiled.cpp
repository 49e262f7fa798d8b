// The file that each shared precompiled header is made with (cmake/TarnPrecompiled.cmake).
