// Connects the vector store to the text engine: after install_text_index()
// every store opens its full-text index as a TextIndex (on disk or in
// memory). The extension module calls it once at import; C++ programs and
// tests that use text search call it before opening stores. Calling it
// again changes nothing.
#pragma once

namespace ruvonex::text {

void install_text_index();

}  // namespace ruvonex::text
