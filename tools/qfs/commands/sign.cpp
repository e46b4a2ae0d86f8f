// qfs sign STORE KEY
//
// Signs (or re-signs) the directory file of a packed store with an RSA private
// key file (DER or PEM, PKCS #8 or PKCS #1, unencrypted).
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "host.h"
#include "qpksign.h"

int RunSign(QfsHost&, const std::vector<std::string>& args) {
  if (args.size() != 2) {
    fprintf(stderr, "usage: qfs sign STORE_dir.qpk KEY\n");
    return 2;
  }
  std::ifstream in(args[1], std::ios::binary);
  if (!in) {
    fprintf(stderr, "qfs sign: cannot read key %s\n", args[1].c_str());
    return 1;
  }
  std::stringstream key;
  key << in.rdbuf();
  std::string error;
  if (!QpkSignDirectoryFile(args[0], key.str(), &error)) {
    fprintf(stderr, "qfs sign: %s\n", error.c_str());
    return 1;
  }
  printf("signed %s\n", args[0].c_str());
  return 0;
}
