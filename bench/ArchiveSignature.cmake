# Verifying an archive's signature, against openssl dgst -sha512 over the same file.
