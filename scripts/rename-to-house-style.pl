#!/usr/bin/perl
# Renames identifiers across a tolvane checkout to the one naming convention
# (CONTRIBUTING.md): `kFoo` constants and enumerators become `Foo` when a
# header names them and `foo` when only one source file does; `foo_` members
# become `foo`; snake_case names of our own become lowerCamelCase, or
# UpperCamelCase for functions and methods that a header declares.
#
# One-time tool for the pending house-style pass; remove once applied.
# Usage: perl scripts/rename-to-house-style.pl [--dry-run] [--build DIR]   (run at the repo root)
#   --build DIR  a configured and built Ninja build dir (default: build); the
#                headers it compiled from outside the repo give the names that
#                are not ours (std, Boost, POSIX, GoogleTest, nlohmann).
# Only code and comments change; string and character literals never do, so
# include paths, log keys, JSON fields and wire text stay as they are.
# A rename is skipped (and listed) when its new name already occurs unqualified
# in a file where the old one does, since that could change what a name means.
use strict;
use warnings;

my $dry = 0;
my $build = 'build';
while (@ARGV) {
  my $a = shift @ARGV;
  if ($a eq '--dry-run') { $dry = 1 }
  elsif ($a eq '--build') { $build = shift @ARGV }
  else { die "usage: $0 [--dry-run] [--build DIR]\n" }
}

my @files = grep { /\.(cc|h)$/ } split /\n/, `git ls-files`;
die "no files: run at the repository root\n" unless @files;

# Names that stay: outside spellings, the design's fixed names, asm symbols.
my %keep = map { $_ => 1 } qw(main argc argv
  capability scoped_lockable guarded_by pt_guarded_by requires_capability locks_excluded
  acquire_capability release_capability no_thread_safety_analysis);
sub kept {
  my ($n) = @_;
  return 1 if $keep{$n};
  return 1 if $n =~ /^tolvane_/;          # symbols shared with assembler and CMake
  return 1 if $n =~ /^on_\w+_impl$/;       # Beast's parser callbacks
  return 1 if $n =~ /^__/;
  return 1 if $n =~ /^(sin6?|sa|ss)_/;     # socket address fields, spelled through macros
  return 0;
}

# Ours although an outside header spells a name the same way.
my %force = map { $_ => 1 } qw(content_type content_range timed_out);

# Words of every header the build read from outside the repository.
my %external;
{
  my $root = `git rev-parse --show-toplevel`; chomp $root;
  my %seen;
  open(my $deps, '-|', 'ninja', '-C', $build, '-t', 'deps') or die "ninja -t deps: $!\n";
  while (<$deps>) {
    next unless /^\s+(\/\S+)/;
    my $h = $1;
    next if index($h, $root) == 0 || $seen{$h}++;
    open(my $fh, '<', $h) or next;
    local $/;
    my $text = <$fh>;
    $external{$_} = 1 for $text =~ /\b([A-Za-z_]\w*)\b/g;
  }
  close $deps;
  die "no external headers found in $build (build it first)\n" unless %seen;
}

# Splits source text into [kind, text] pieces: code, comment or literal.
sub pieces {
  my ($s) = @_;
  my @out;
  while (length $s) {
    if ($s =~ s/^(R"([^(\s]*)\(.*?\)\2")//s) { push @out, ['lit', $1] }
    elsif ($s =~ s/^("(?:\\.|[^"\\\n])*")//) { push @out, ['lit', $1] }
    elsif ($s =~ s/^('(?:\\.|[^'\\\n])+')//) { push @out, ['lit', $1] }
    elsif ($s =~ s/^(\/\/[^\n]*)//) { push @out, ['comment', $1] }
    elsif ($s =~ s/^(\/\*.*?\*\/)//s) { push @out, ['comment', $1] }
    elsif ($s =~ s/^(\w+|\s+|[^\w\s"'\/]+|\/)//) {
      if (@out && $out[-1][0] eq 'code') { $out[-1][1] .= $1 } else { push @out, ['code', $1] }
    }
    else { $s =~ s/^(.)//s; push @out, ['code', $1] }
  }
  return @out;
}

my (%text, %code, %header);
for my $f (@files) {
  open(my $fh, '<', $f) or die "$f: $!\n";
  local $/;
  $text{$f} = <$fh>;
  $code{$f} = join '', map { $_->[0] eq 'code' ? $_->[1] : ' ' } pieces($text{$f});
  $header{$f} = $f =~ /\.h$/;
}

# Where each name occurs in code.
my %where;
for my $f (@files) {
  my %once;
  $once{$_} = 1 for $code{$f} =~ /\b([A-Za-z_]\w*)\b/g;
  push @{$where{$_}}, $f for keys %once;
}

sub camel {
  my ($n, $upper) = @_;
  $n =~ s/_+$//;
  $n =~ s/_([a-z0-9])/\U$1/g;
  return $upper ? ucfirst $n : lcfirst $n;
}
sub declaredInHeader { my ($n) = @_; return scalar grep { $header{$_} } @{$where{$n}} }
# A function or method that a header declares: every occurrence is a call or
# declaration
# (an init-list entry "x_(...)" aside). A name that is also a plain field
# anywhere stays lowerCamelCase, since one spelling has to serve both.
sub calledInHeader {
  my ($n) = @_;
  my $called = 0;
  return 0 unless grep { $header{$_} } @{$where{$n}};
  for my $f (@{$where{$n}}) {
    my $c = $code{$f};  # a copy: a match position must not outlive the call
    while ($c =~ /([:,]?)\s*\b\Q$n\E\b(\s*\()?/g) {
      return 0 unless defined $2 || $1;
      $called = 1 if defined $2 && !$1;
    }
  }
  return $called;
}

my %map;
for my $n (sort keys %where) {
  next if kept($n);
  my $new;
  if ($n =~ /^k([A-Z]\w*)$/) {
    $new = declaredInHeader($n) ? $1 : lcfirst $1;
  } elsif ($n =~ /^[a-z][a-z0-9]*_$/) {
    $new = camel($n, 0);
  } elsif ($n =~ /^[a-z][a-z0-9]*(?:_[a-z0-9]+)+_?$/) {
    next if $external{$n} && !$force{$n};
    $new = camel($n, calledInHeader($n));
  }
  next unless defined $new && $new ne $n;
  $map{$n} = $new;
}

# Keeps out renames whose new name already means something where the old is.
my %cpp = map { $_ => 1 } qw(alignas alignof and asm auto bool break case catch char class const
  constexpr continue default delete do double else enum explicit export extern false float for friend
  goto if inline int long mutable namespace new noexcept not nullptr operator or private protected
  public register return short signed sizeof static struct switch template this throw true try typedef
  typeid typename union unsigned using virtual void volatile while final override);
my (@skipped, %taken);
$taken{$_}++ for values %map;
for my $n (sort keys %map) {
  my $new = $map{$n};
  my $why;
  $why = 'a keyword' if $cpp{$new};
  $why = 'two names would become one' if !$why && $taken{$new} > 1;
  if (!$why) {
    # Occurrences right after "." or "->" are members of other objects.
    for my $f (@{$where{$n}}) {
      my $c = $code{$f};
      while ($c =~ /(\.|->)?(\s*)\b\Q$new\E\b/g) {
        next if defined $1;
        $why = "\"$new\" is already used in $f";
        last;
      }
      last if $why;
    }
  }
  if ($why) { push @skipped, "$n -> $new: $why"; delete $map{$n} }
}

for my $n (sort keys %map) { print "$n -> $map{$n}\n" }
print STDERR "kept as they are:\n", map { "  $_\n" } @skipped if @skipped;
printf STDERR "%d renames\n", scalar keys %map;
exit 0 if $dry || !%map;

my $re = join '|', map { quotemeta } sort { length $b <=> length $a } keys %map;
for my $f (@files) {
  my $out = join '', map {
    my ($kind, $t) = @$_;
    $t =~ s/\b($re)\b/$map{$1}/g if $kind ne 'lit';
    $t
  } pieces($text{$f});
  next if $out eq $text{$f};
  open(my $fh, '>', $f) or die "$f: $!\n";
  print $fh $out;
  close $fh;
}
