#!/bin/sh
# Mails the failure of a VANTO job:
#   sh mail-failure.sh SUBJECT [FILE [TO]]
# The body is FILE (the job's error log), or standard input without one; TO
# is root unless given. mail(1) sends it when installed (bsd-mailx or
# mailutils), else sendmail(8) of any mail transfer agent (postfix, exim4,
# msmtp-mta; $SENDMAIL names another). With neither nothing can be sent: the
# script says what it needs on stderr and in the system log, and exits 1.
subject=${1:?usage: sh mail-failure.sh SUBJECT [FILE [TO]]}
file=${2:-/dev/stdin}
to=${3:-root}
sendmail=${SENDMAIL:-/usr/sbin/sendmail}
if command -v mail >/dev/null 2>&1; then
  exec mail -s "$subject" "$to" <"$file"
fi
if [ -x "$sendmail" ]; then
  { printf 'To: %s\nSubject: %s\n\n' "$to" "$subject" && cat "$file"; } | "$sendmail" -oi "$to"
  exit
fi
need="mail-failure.sh: cannot mail \"$subject\" to $to: no mail program here; install"
need="$need bsd-mailx (mail) or a mail transfer agent such as msmtp-mta or postfix (sendmail)"
echo "$need" >&2
if command -v logger >/dev/null 2>&1; then
  logger -t vanto -p user.err "$need; the failure is in ${2:-its error log}" 2>/dev/null
fi
exit 1
