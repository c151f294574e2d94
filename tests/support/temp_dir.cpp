/*
 * Creates a uniquely named folder in the system temporary directory and deletes it, with
 * everything inside, on destruction.
 */
#include "support/temp_dir.h"

#include <stdexcept>
#include <string>
#include <system_error>

#include <stdlib.h>

namespace arv::test {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "arvelune-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so it writes through data().
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing in the destructor.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace arv::test
