#!/usr/bin/perl
# cdx_entries.pl [--pad=HH] INDEX [TAG]
# Prints the entries of one tag of a FoxPro .CDX (or .DCX), or of a compact
# .IDX, in index order, one "record key" a line, the key in hex, as Perl's
# XBase::Index (Debian libdbd-xbase-perl) reads them: an independent reader
# for the tests. A compound file needs the tag's name; a .IDX takes none.
#
# The leaves do not store a key's trailing bytes, only their count; the key
# is printed whole, its trailing bytes being HH (hex): 20, the default, for
# character keys, 00 for numeric, date, integer and other binary keys.
#
# FoxBASE's old uncompacted .IDX is read too (XBase::idx); its keys are
# whole.
#
# Exits 1 with a message on stderr when the file cannot be read, 2 on a
# wrong call.
use strict;
use warnings;
use XBase::Index;

my $pad = ' ';
my @args;
for my $arg (@ARGV) {
  if ($arg =~ /^--pad=([0-9A-Fa-f]{2})$/) {
    $pad = chr(hex($1));
  } elsif ($arg =~ /^-/) {
    usage();
  } else {
    push @args, $arg;
  }
}
usage() unless @args == 1 || @args == 2;
my ($path, $tag) = @args;

sub usage {
  print STDERR "usage: cdx_entries.pl [--pad=HH] INDEX [TAG]\n";
  exit 2;
}

sub fail {
  my $what = join('', @_);
  $what =~ s/\s+$//;
  print STDERR "cdx_entries.pl: $path: $what\n";
  exit 1;
}

# The options byte of the header decides the layout; XBase::Index would go
# by the file's extension. The file is handed over opened for reading only
# (its own readonly option leaves the file unopened).
open(my $fh, '<:raw', $path) or fail("cannot open: $!");
my $size = -s $fh;
my $head = '';
read($fh, $head, 1024);
seek($fh, 0, 0) or fail("cannot seek: $!");
fail("shorter than an index header (1024 bytes)") if length($head) < 1024;
my $options = ord(substr($head, 14, 1));

my $index;
if (!($options & 0x20)) {
  fail("an uncompacted index has no tags (asked for $tag)") if defined $tag;
  $index = XBase::idx->new('-', fh => $fh, type => 'C')
    or fail(XBase::Index->errstr || "cannot read the header");
} elsif ($options & 0x40) {
  fail("a compound index needs a tag name") unless defined $tag;
  $index = XBase::cdx->new('-', fh => $fh, tag => uc($tag), type => 'C')
    or fail(XBase::Index->errstr || "cannot read tag " . uc($tag));
} else {
  fail("a single index has no tags (asked for $tag)") if defined $tag;
  # A compact .IDX is one tag: its header at 0, no directory of tags.
  $index = bless { tag => '' }, 'XBase::cdx';
  $index->open(name => '-', fh => $fh, type => 'C')
    or fail(XBase::Index->errstr || "cannot read the header");
}

my $key_length = $index->{'key_length'};
fail("key length $key_length") if !$key_length || $key_length > 240;

# XBase::Index prints some read errors on the default output handle.
select(STDERR);
# Every entry takes at least a byte of a 512-byte node; more entries than
# that means the tree loops.
my $most = int($size / 512) * 488;
my @lines;
$index->prepare_select;
while (my ($key, $record) = $index->fetch) {
  fail("more entries than the file can hold: the tree loops") if @lines >= $most;
  fail("entry " . (@lines + 1) . ": a key of " . length($key) . " bytes in a tag of $key_length")
    if length($key) > $key_length;
  $key .= $pad x ($key_length - length($key));
  push @lines, "$record " . unpack('H*', $key) . "\n";
}
my $error = $index->errstr;
fail($error) if defined $error && $error ne '';
print STDOUT @lines;
exit 0;
