#!/bin/sh
# Checks of the module's binary interface, read from the file with readelf.
#
#   abi_check.sh exports  READELF MODULE         exported names, needed libraries
#   abi_check.sh elf-arm  READELF MODULE         32-bit ARM, EABI5, hard-float
#   abi_check.sh versions READELF MODULE [LIBC]  symbol versions of the imports
#
# Each prints what is wrong and exits 1, or exits 0.
set -u

if [ $# -lt 3 ]; then
    echo "usage: $0 exports|elf-arm|versions READELF MODULE [LIBC]" >&2
    exit 2
fi
CHECK=$1 READELF=$2 MODULE=$3
LIBC=${4:-}
[ -f "$MODULE" ] || { echo "no module at $MODULE" >&2; exit 2; }

# "U|D name version" per line, for imports (U) and definitions (D);
# definitions get the version "-", imports without a version "Base". Local
# section symbols are left out.
dynsyms() {
    "$READELF" -W --dyn-syms "$1" | awk '
        $1 ~ /^[0-9]+:$/ && NF >= 8 && $5 != "LOCAL" {
            name = $8; ver = ($7 == "UND") ? "Base" : "-"
            if ((i = index(name, "@")) > 0) {
                v = substr(name, i); name = substr(name, 1, i - 1)
                sub(/^@+/, "", v)
                if ($7 == "UND") ver = v
            }
            print ($7 == "UND" ? "U" : "D"), name, ver
        }'
}

# Runs a filter and prints its findings in order; keeps its status.
sorted() {
    out=$("$@")
    rc=$?
    [ -z "$out" ] || printf '%s\n' "$out" | LC_ALL=C sort
    return $rc
}

check_exports() {
    syms=$(dynsyms "$MODULE") || exit 2
    needed=$("$READELF" -d "$MODULE" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
    printf '%s\n' "$syms" | sorted awk -v needed="$needed" '
        function mangled(s) { return length(s) s }
        BEGIN {
            # The exported surface: the entry points and error cells by
            # their plain names, the classes and interfaces with their
            # members, vtables and typeinfo, the shim functions.
            split("DllType DllNote DllVersion GetSerManager FreeSerManager", fns, " ")
            for (i in fns) { plain[fns[i]] = 1; required[fns[i]] = "entry point " fns[i] }
            plain["_lastError"] = 1; required["_lastError"] = "error cell _lastError"
            plain["_lastWSA"] = 1; required["_lastWSA"] = "error cell _lastWSA"
            split("CSerBase CSerCom CSerNet CSerDio CSerUsb CSerManager", poly, " ")
            for (i in poly) {
                c = mangled(poly[i])
                required["_ZTV" c] = "vtable of " poly[i]
                required["_ZTI" c] = "typeinfo of " poly[i]
            }
            split("CSerBase CSerCom CSerNet CSerDio CSerUsb CSerManager CSocketHandle SockAddrIn ISerBase ISerManager", cls, " ")
            for (i in cls) klass[mangled(cls[i])] = cls[i]
            split("CSerBase CSerCom CSerNet CSerDio CSerUsb CSerManager CSocketHandle SockAddrIn", own, " ")
            for (i in own) members[own[i]] = 0
            split("SetLastError GetLastError WSASetLastError WSAGetLastError StringCbCopyA StringCbLengthA StringCbPrintfA InterlockedExchange closesocket", shim, " ")
            for (i in shim) shims[shim[i]] = 1
            # Defined by the linker in every shared object.
            split("_init _fini _edata _end __bss_start __bss_start__ __bss_end__ _bss_end__ __end__", ld, " ")
            for (i in ld) linker[ld[i]] = 1
            bad = 0
        }
        # The name of a free function _Z<len><name><parameters>; "" for others.
        function freefn(s,    rest, n) {
            if (s !~ /^_Z[0-9]/) return ""
            rest = substr(s, 3); n = rest; sub(/[^0-9].*$/, "", n)
            return substr(rest, length(n) + 1, n)
        }
        # The class a mangled name belongs to: _ZN[K]<len><class>... or
        # _ZT[VIS]<len><class>; "" for anything else.
        function owner(s,    rest, n) {
            if (s ~ /^_ZNK?[0-9]/) { rest = s; sub(/^_ZNK?/, "", rest) }
            else if (s ~ /^_ZT[VIS][0-9]/) rest = substr(s, 5)
            else return ""
            n = rest; sub(/[^0-9].*$/, "", n)
            return substr(rest, 1, length(n) + n)
        }
        $1 == "D" {
            name = $2; seen[name] = 1
            if (name in plain || freefn(name) in shims || name in linker) next
            c = owner(name)
            if (c != "" && c in klass) {
                if (name ~ /^_ZN/) members[klass[c]]++
                next
            }
            why = (name ~ /^_ZNK?2tq/) ? " (internal helper of namespace tq)" : \
                  (name ~ /^_ZNK?St|^_ZNK?9__gnu_cxx/) ? " (instance of a standard library template)" : ""
            printf "exported but not part of the interface%s: %s\n", why, name
            bad = 1
        }
        END {
            for (s in required) if (!(s in seen)) { printf "missing export: %s (%s)\n", required[s], s; bad = 1 }
            for (c in members) if (members[c] == 0) { printf "missing export: no member of %s\n", c; bad = 1 }
            n = split(needed, libs, "\n")
            for (i = 1; i <= n; i++) {
                if (libs[i] ~ /^libpthread\./) {
                    printf "needed library %s: the host supplies the spin-lock functions\n", libs[i]; bad = 1
                } else if (libs[i] !~ /^(libc\.so\.6|libstdc\+\+\.so\.6|libgcc_s\.so\.1|libm\.so\.6)$/) {
                    printf "unexpected needed library %s\n", libs[i]; bad = 1
                }
            }
            exit bad
        }'
}

check_elf_arm() {
    header=$("$READELF" -h "$MODULE") || exit 2
    attrs=$("$READELF" -A "$MODULE") || exit 2
    bad=0
    expect() {
        if ! printf '%s\n' "$1" | grep -q -- "$2"; then
            echo "$3: expected \"$2\""
            bad=1
        fi
    }
    expect "$header" 'Class:[[:space:]]*ELF32$' "ELF class"
    expect "$header" 'Machine:[[:space:]]*ARM$' "machine"
    expect "$header" 'Flags:.*Version5 EABI' "EABI version"
    expect "$header" 'Flags:.*hard-float ABI' "float ABI flag"
    expect "$attrs" 'Tag_ABI_VFP_args: VFP registers' "float arguments"
    [ $bad -eq 0 ] || { printf '%s\n%s\n' "$header" "$attrs" | grep -E 'Class|Machine|Flags|Tag_ABI_VFP'; }
    exit $bad
}

check_versions() {
    imports=$(dynsyms "$MODULE" | awk '$1 == "U"') || exit 2
    libc=""
    if [ -n "$LIBC" ]; then
        # "L name version default|compat" for each version of a libc symbol.
        libc=$("$READELF" -W --dyn-syms "$LIBC" | awk '
            $1 ~ /^[0-9]+:$/ && NF >= 8 && $7 != "UND" && index($8, "@") {
                n = $8; i = index(n, "@"); v = substr(n, i); sub(/^@+/, "", v)
                print "L", substr(n, 1, i - 1), v, (substr(n, i, 2) == "@@") ? "default" : "compat"
            }')
    fi
    { printf '%s\n' "$imports"; [ -z "$libc" ] || printf '%s\n' "$libc"; } | sorted awk '
        # Newest version of each family that the oldest supported runtime
        # provides: C library 2.17, the C++ runtime of GCC 5. libgcc_s of
        # ARM has nothing between GCC_4.7.0 and GCC_7.0.0.
        BEGIN {
            limit["GLIBC"] = "2.17"; limit["GLIBCXX"] = "3.4.21"; limit["CXXABI"] = "1.3.9"
            limit["CXXABI_ARM"] = "1.3.3"; limit["CXXABI_TM"] = "1"; limit["GCC"] = "4.7.0"
            # The host supplies these; they came into libc from libpthread.
            split("pthread_spin_init pthread_spin_destroy pthread_spin_lock pthread_spin_unlock", h, " ")
            for (i in h) hostfn[h[i]] = 1
            bad = 0
        }
        # -1, 0, 1 as dotted version a is older, equal, newer than b.
        function vcmp(a, b,    x, y, n, m, i, p, q) {
            n = split(a, x, "."); m = split(b, y, ".")
            for (i = 1; i <= (n > m ? n : m); i++) {
                p = (i <= n) ? x[i] + 0 : 0; q = (i <= m) ? y[i] + 0 : 0
                if (p != q) return p < q ? -1 : 1
            }
            return 0
        }
        function family(v,    f) { f = v; sub(/_[0-9][0-9.]*$/, "", f); return f }
        function number(v,    n) { n = v; sub(/^.*_/, "", n); return n }
        $1 == "U" { imp[$2] = $3; next }
        $1 == "L" && $3 ~ /^GLIBC_[0-9]/ {
            if (!($2 in oldest) || vcmp(number($3), number(oldest[$2])) < 0) oldest[$2] = $3
            if ($4 == "default") dflt[$2] = $3; else compat[$2] = 1
            next
        }
        $1 == "L" { next }
        END {
            for (s in imp) {
                v = imp[s]
                if (v == "Base") continue
                f = family(v)
                if (!(f in limit)) {
                    printf "%s@%s: version of an unknown runtime\n", s, v; bad = 1; continue
                }
                if (vcmp(number(v), limit[f]) > 0) {
                    printf "%s@%s: newer than %s_%s\n", s, v, f, limit[f]; bad = 1
                }
                if (f != "GLIBC" || !(s in oldest)) continue
                if (oldest[s] != v) {
                    printf "%s@%s: the C library has %s@%s; bind it there in src/GlibcCompat.h: __asm__(\".symver %s,%s@%s\");\n", \
                        s, v, s, oldest[s], s, s, oldest[s]
                    bad = 1
                }
                # A symbol that libc gained in 2.34 beside an older version
                # lived in libpthread, librt or libdl before: older systems
                # find it only if the host loads that library.
                if (dflt[s] == "GLIBC_2.34" && (s in compat) && !(s in hostfn)) {
                    printf "%s: in the C library only since 2.34; older systems need the library it came from\n", s
                    bad = 1
                }
            }
            exit bad
        }'
}

case $CHECK in
    exports) check_exports ;;
    elf-arm) check_elf_arm ;;
    versions) check_versions ;;
    *) echo "unknown check $CHECK" >&2; exit 2 ;;
esac
