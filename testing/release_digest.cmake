# Writes HEADER naming the SHA-256 of the release record RECORD as the payload manifest digest an
# installer engine is compiled with.
file(SHA256 "${RECORD}" digest)
file(WRITE "${HEADER}.partial"
  "// The test release's record digest, written by the build's release step.\n"
  "#define QUORVAN_PAYLOAD_MANIFEST_DIGEST \"${digest}\"\n")
file(RENAME "${HEADER}.partial" "${HEADER}")
