// The unit that compiles a build's precompiled header; it has no code of its
// own.
