#!/usr/bin/perl
# ntx_entries.pl INDEX.NTX
# Prints the entries of a Clipper .NTX in its order, one "record:key" a
# line, as Perl's XBase::Index (Debian libdbd-xbase-perl) reads them: an
# independent reader for the tests. Keys are read as the strings they are.
use strict;
use warnings;
use XBase::Index;

my $index = XBase::Index->new($ARGV[0], type => 'C') or die XBase::Index->errstr;
$index->prepare_select;
while (my ($key, $record) = $index->fetch) {
  print "$record:$key\n";
}
