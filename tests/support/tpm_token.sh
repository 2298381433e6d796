#!/usr/bin/env bash
# Makes the TPM-backed token of the tests on the software TPM (swtpm) that listens on DIR/tpm.sock:
# a tpm2-pkcs11 store in DIR/store with one token that has the given PINs and, for each user
# named, the test PKI's key (RSA or EC) and certificate under one CKA_ID ("01", "02"... as text,
# in the order named). What the tools said is in DIR/setup.log.
#   tpm_token.sh DIR PKI_DIR LABEL USER_PIN SO_PIN USER...
set -euo pipefail
dir=$1 pki=$2 label=$3 user_pin=$4 so_pin=$5
shift 5
mkdir -p "$dir/store" "$dir/bin"
exec 3>&2 >"$dir/setup.log" 2>&1

# The tools' words on failure, without the PINs they may repeat.
trap 'sed -e "s/$user_pin/<user PIN>/g" -e "s/$so_pin/<SO PIN>/g" "$dir/setup.log" | tail -n 20 >&3' ERR

export TPM2TOOLS_TCTI="swtpm:path=$dir/tpm.sock"

# Every tpm2-tools program leaves the objects it loaded in the TPM; without a resource manager
# swtpm's three object slots are full within one tpm2_ptool command. The programs tpm2_ptool
# runs flush them as they end: what it reuses it saved as contexts, which load again.
for tool in changeauth create createprimary encryptdecrypt evictcontrol getcap import load loadexternal readpublic \
  sign unseal; do
  printf '#!/bin/sh\n/usr/bin/tpm2_%s "$@"\nstatus=$?\n/usr/bin/tpm2_flushcontext --transient-object >/dev/null 2>&1\nexit $status\n' \
    "$tool" >"$dir/bin/tpm2_$tool"
  chmod +x "$dir/bin/tpm2_$tool"
done
export PATH="$dir/bin:$PATH"

store=(--path "$dir/store")
tpm2_ptool init "${store[@]}"
tpm2_ptool addtoken "${store[@]}" --pid 1 --label "$label" --userpin "$user_pin" --sopin "$so_pin"
index=0
for user in "$@"; do
  index=$((index + 1))
  id=$(printf '%02d' "$index")
  key="$pki/users/$user.key.pem"
  algorithm=rsa
  if openssl pkey -in "$key" -noout -text | grep -q '^ASN1 OID'; then algorithm=ecc; fi
  tpm2_ptool import "${store[@]}" --label "$label" --key-label "$user" --id "$id" --userpin "$user_pin" \
    --algorithm "$algorithm" --privkey "$key"
  tpm2_ptool addcert "${store[@]}" --label "$label" --key-label "$user" "$pki/users/$user.cert.pem"
done
