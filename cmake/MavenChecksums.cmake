# Writes FILE.sha1 and FILE.md5 beside each of FILES (separated by |), holding the hexadecimal digest
# alone, as Maven writes them.
string(REPLACE "|" ";" files "${FILES}")
foreach(file IN LISTS files)
  foreach(algorithm SHA1 MD5)
    file(${algorithm} ${file} digest)
    string(TOLOWER ${algorithm} extension)
    file(WRITE ${file}.${extension} "${digest}")
  endforeach()
endforeach()
