# Writes HEADER naming the SHA-256 of the release record RECORD as the payload manifest digest an
# installer engine is compiled with; with EARLIER_RECORD, also that record's digest as the one
# earlier build the installer may replace.
file(SHA256 "${RECORD}" digest)
set(earlier "")
if(EARLIER_RECORD)
  file(SHA256 "${EARLIER_RECORD}" earlier_digest)
  set(earlier "#define QUORVAN_EARLIER_BUILD_DIGESTS \"${earlier_digest}\"\n")
endif()
file(WRITE "${HEADER}.partial"
  "// The test release's record digest, written by the build's release step.\n"
  "#define QUORVAN_PAYLOAD_MANIFEST_DIGEST \"${digest}\"\n" "${earlier}")
file(RENAME "${HEADER}.partial" "${HEADER}")
