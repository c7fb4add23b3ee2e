// Another process of the same user refreshing the same session, for the token source
// tests: opens the state database, loads the stored session, prints "ready", waits for
// one byte on its standard input and then asks for a token, which it prints. Exits 1
// with the error on standard error when the token cannot be had.
#include <cstdio>
#include <string>

#include "api/client.h"
#include "models/engine.h"
#include "session/session_db_store.h"
#include "session/source.h"

int main(int argc, char** argv) {
  using namespace vorn;
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s STATE_DB LOCKFILE SERVICE_URL\n", argv[0]);
    return 2;
  }
  models::Config config;
  config.Path = argv[1];
  if (auto opened = models::NewEngine(util::Context::Background(), config, nullptr); !opened) {
    std::fprintf(stderr, "%s\n", opened.error().Text().c_str());
    return 1;
  }
  auto store = session::NewSessionDBStore();
  auto creds = store->Load();
  auto cli = api::Client::New(argv[3]);
  if (!creds || !cli) {
    std::fprintf(stderr, "no stored session\n");
    return 1;
  }
  auto source =
      session::NewSource(store, *creds, *cli, "v-test",
                         {session::WithFileLock(std::make_shared<session::FileLock>(argv[2]))});
  std::printf("ready\n");
  std::fflush(stdout);
  if (std::getchar() == EOF) return 1;
  auto token = source->Token(nullptr);
  models::Close();
  if (!token) {
    std::fprintf(stderr, "%s\n", token.error().Text().c_str());
    return 1;
  }
  std::printf("%s\n", token->AccessToken.c_str());
  return 0;
}
