# Bash completion for qk and its invocation names unqk, qkcat, lzma, unlzma
# and lzcat: options, format and check names, filter options, and file names
# with the suffixes that make sense for the mode on the line so far.
#
# Self-contained: it needs no helper of the bash-completion package, so that
# it also works when sourced on its own.

# Long options; "=" marks a required argument, "::" an optional one.
_qk_long_options=(
	compress decompress uncompress test list
	keep force stdout to-stdout no-sparse suffix= files:: files0::
	single-stream ignore-check
	format= check= memlimit-compress= memlimit-decompress= memlimit= memory=
	no-adjust threads= block-size= flush-timeout= extreme fast best
	lzma1:: lzma2:: x86:: powerpc:: ia64:: arm:: armthumb:: sparc:: delta::
	quiet verbose no-warn robot info-memory help long-help version
)
_qk_short_options=(-z -d -t -l -k -f -c -S -F -C -0 -1 -2 -3 -4 -5 -6 -7 -8 -9
	-e -M -T -q -v -Q -h -H -V)
# Short options that take an argument.
_qk_short_with_arg=CFMST

# Prints the full name of the long option that `$1` names exactly or
# abbreviates uniquely, with its argument marker; nothing when none does.
_qk_long_option()
{
	local opt found=
	for opt in "${_qk_long_options[@]}"; do
		if [[ ${opt%%[=:]*} == "$1" ]]; then
			printf '%s\n' "$opt"
			return
		fi
		if [[ ${opt%%[=:]*} == "$1"* ]]; then
			[[ -n $found ]] && return
			found=$opt
		fi
	done
	[[ -n $found ]] && printf '%s\n' "$found"
}

# Records the effect of option `$1` (a short letter, or a long name without
# its marker) with argument `$2` on the mode, format and suffix of the caller.
_qk_note_option()
{
	case $1 in
	z | compress) mode=compress ;;
	d | decompress | uncompress) mode=decompress ;;
	t | test) mode=test ;;
	l | list) mode=list ;;
	F | format) format=$2 ;;
	S | suffix) suffix=$2 ;;
	esac
}

# Sets COMPREPLY to `$2` followed by each candidate of `$3...` that starts
# with `$1`.
_qk_reply()
{
	local value=$1 prefix=$2 word
	shift 2
	for word; do
		[[ $word == "$value"* ]] && COMPREPLY+=("$prefix$word")
	done
}

# Adds the long options that start with `$1`, as they are typed: with "=" when
# they take an argument. The name lists are offered both ways, since without
# a value the list comes from standard input.
_qk_long_candidates()
{
	local long
	for long in "${_qk_long_options[@]}"; do
		case $long in
		files:: | files0::) _qk_reply "$1" "" "--${long%::}" "--${long%::}=" ;;
		*::) _qk_reply "$1" "" "--${long%::}=" ;;
		*) _qk_reply "$1" "" "--$long" ;;
		esac
	done
}

# Completes file names that start with `$1`, each after `$2`: with `$3` "with",
# only names that end in one of the suffixes `$4...`; with "without", only
# names that end in none of them. Directories are always offered, so that the
# user can descend into them.
_qk_files()
{
	local value=$1 prefix=$2 kind=$3 name sfx match
	local -a names
	shift 3
	mapfile -t names < <(compgen -f -- "$value")
	for name in "${names[@]}"; do
		match=
		for sfx; do
			[[ $name == ?*"$sfx" ]] && match=1
		done
		if [[ -d $name || $kind == with && -n $match || $kind == without && -z $match ]]; then
			COMPREPLY+=("$prefix$name")
		fi
	done
	compopt -o filenames 2>/dev/null
}

# Completes the argument `$3` of option `$1` (long name or short letter),
# each candidate after `$2`.
_qk_values()
{
	local opt=$1 prefix=$2 value=$3 item
	case $opt in
	F | format)
		_qk_reply "$value" "$prefix" auto qk lzma alone raw
		;;
	C | check)
		_qk_reply "$value" "$prefix" none crc32 crc64 sha256
		;;
	files | files0)
		_qk_files "$value" "$prefix" without
		;;
	lzma1 | lzma2 | x86 | powerpc | ia64 | arm | armthumb | sparc | delta)
		# A comma-separated list of name=value items: complete the last.
		item=${value##*,}
		prefix+=${value%"$item"}
		case $opt:$item in
		lzma?:mode=*) _qk_reply "${item#*=}" "${prefix}mode=" fast normal ;;
		lzma?:mf=*) _qk_reply "${item#*=}" "${prefix}mf=" hc3 hc4 bt2 bt3 bt4 ;;
		lzma?:preset=*)
			_qk_reply "${item#*=}" "${prefix}preset=" 0 1 2 3 4 5 6 7 8 9 \
				0e 1e 2e 3e 4e 5e 6e 7e 8e 9e
			;;
		*=*) ;;
		lzma?:*)
			_qk_reply "$item" "$prefix" preset= dict= lc= lp= pb= mode= nice= mf= depth=
			;;
		delta:*) _qk_reply "$item" "$prefix" dist= ;;
		*) _qk_reply "$item" "$prefix" start= ;;
		esac
		# The list may go on after a comma.
		compopt -o nospace 2>/dev/null
		;;
	esac
}

_qk()
{
	local -a words=()
	local i w cword=0

	# Bash splits "--format=qk" at the "=" into three words; put option
	# words back together so that they can be read as qk reads them.
	for ((i = 0; i < ${#COMP_WORDS[@]}; i++)); do
		w=${COMP_WORDS[i]}
		if ((i > 1)) && [[ ${words[-1]} == --* ]] &&
			[[ $w == = || ${COMP_WORDS[i - 1]} == = ]]; then
			words[-1]+=$w
		else
			words+=("$w")
		fi
		((i == COMP_CWORD)) && cword=$((${#words[@]} - 1))
	done
	local cur=${words[cword]}

	# The invocation name sets the defaults, as it does for qk.
	local mode=compress format=auto suffix=
	case ${words[0]##*/} in
	*qkcat*) mode=decompress ;;
	*unqk*) mode=decompress ;;
	*lzcat*) mode=decompress format=lzma ;;
	*unlzma*) mode=decompress format=lzma ;;
	*lzma*) format=lzma ;;
	esac

	# Read the options before the current word; `pending` is the option
	# whose argument the current word is.
	local options_end= pending= long name arg j c
	for ((i = 1; i < cword; i++)); do
		w=${words[i]}
		[[ -n $options_end ]] && continue
		case $w in
		--)
			options_end=1
			;;
		--?*)
			name=${w#--}
			long=$(_qk_long_option "${name%%=*}")
			[[ -z $long ]] && continue
			if [[ $w == *=* ]]; then
				arg=${w#*=}
			elif [[ $long == *[^:]= ]]; then
				if ((i + 1 == cword)); then
					pending=${long%=}
					continue
				fi
				arg=${words[++i]}
			else
				arg=
			fi
			_qk_note_option "${long%%[=:]*}" "$arg"
			;;
		-?*)
			for ((j = 1; j < ${#w}; j++)); do
				c=${w:j:1}
				if [[ $_qk_short_with_arg == *"$c"* ]]; then
					arg=${w:j+1}
					if [[ -z $arg ]]; then
						if ((i + 1 == cword)); then
							pending=$c
							break
						fi
						arg=${words[++i]}
					fi
					_qk_note_option "$c" "$arg"
					break
				fi
				_qk_note_option "$c" ""
			done
			;;
		esac
	done

	COMPREPLY=()
	if [[ -n $pending ]]; then
		_qk_values "$pending" "" "$cur"
	elif [[ -z $options_end && $cur == --*=* ]]; then
		name=${cur%%=*}
		long=$(_qk_long_option "${name#--}")
		[[ -n $long ]] && _qk_values "${long%%[=:]*}" "${cur%%=*}=" "${cur#*=}"
	elif [[ -z $options_end && $cur == --* ]]; then
		_qk_long_candidates "$cur"
		[[ ${#COMPREPLY[@]} == 1 && ${COMPREPLY[0]} == *= ]] && compopt -o nospace 2>/dev/null
	elif [[ -z $options_end && $cur == - ]]; then
		COMPREPLY=("${_qk_short_options[@]}")
		_qk_long_candidates --
	elif [[ -z $options_end && $cur == -* ]]; then
		# A group of short options: complete an argument attached to
		# its last option, else take the group as it is.
		COMPREPLY=("$cur")
		for ((j = 1; j < ${#cur}; j++)); do
			c=${cur:j:1}
			if [[ $_qk_short_with_arg == *"$c"* ]]; then
				COMPREPLY=()
				_qk_values "$c" "${cur:0:j+1}" "${cur:j+1}"
				break
			fi
		done
	else
		# Compressing takes the names that do not have a compressed
		# suffix of the format yet; the other modes take those that do.
		local kind=with
		local -a suffixes
		case $mode:$format in
		compress:lzma | compress:alone) kind=without suffixes=(.lzma .tlz) ;;
		compress:raw) kind=without suffixes=() ;;
		compress:*) kind=without suffixes=(.qk .tqk) ;;
		list:*) suffixes=(.qk .tqk) ;;
		*:qk) suffixes=(.qk .tqk) ;;
		*:lzma | *:alone) suffixes=(.lzma .tlz) ;;
		*:raw) suffixes=() ;;
		*) suffixes=(.qk .tqk .lzma .tlz) ;;
		esac
		[[ -n $suffix ]] && suffixes+=("$suffix")
		# Raw streams have no suffix of their own.
		[[ $kind == with && ${#suffixes[@]} == 0 ]] && kind=without
		_qk_files "$cur" "" "$kind" "${suffixes[@]}"
	fi

	# Readline replaces only the text after the last word-break character,
	# so a candidate must not repeat what comes before it.
	if [[ $COMP_WORDBREAKS == *=* && $cur == *=* ]]; then
		local before=${cur%"${cur##*=}"}
		COMPREPLY=("${COMPREPLY[@]#"$before"}")
	fi
	return 0
}

complete -F _qk qk unqk qkcat lzma unlzma lzcat
