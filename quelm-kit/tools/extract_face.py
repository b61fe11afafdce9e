"""Writes one face of a font collection, chosen by its PostScript name, as a
standalone font file."""
import sys
from fontTools.ttLib import TTCollection


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: extract_face.py COLLECTION POSTSCRIPT_NAME OUTPUT")
    collection, wanted, output = sys.argv[1:]
    fonts = TTCollection(collection, lazy=True).fonts
    names = [f["name"].getDebugName(6) for f in fonts]
    if wanted not in names:
        sys.exit("no face named %s in %s (faces: %s)" % (wanted, collection, ", ".join(map(str, names))))
    fonts[names.index(wanted)].save(output)


if __name__ == "__main__":
    main()
