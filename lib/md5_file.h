// Digests of files, and random identifiers made from the system's random device.
#pragma once

// Digest of the file at path as 32 hex characters and a NUL into out (33 bytes); nbytes
// gets the number of bytes read. With is_gzip the file must start with the gzip signature
// and deflate method (1f 8b 08): its 10 header bytes are counted in nbytes but left out of
// the digest. 0, ERR_FOPEN, ERR_FREAD (a read error) or ERR_BAD_FORMAT.
int md5_file(const char* path, char* out, double& nbytes, bool is_gzip = false);

// 32 hex characters and a NUL into out (33 bytes): the digest of 32 bytes of
// "/dev/random". 0, or -1 when the device cannot be opened or gives fewer bytes.
int make_random_string(char* out);
