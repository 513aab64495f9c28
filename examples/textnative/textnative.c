/* textnative: the wordfreq example's compiled extension. It splits text into
 * words in C, with the same notion of a word as textstats' regular
 * expression (letters and apostrophes, folded to lower case), and travels in
 * the application's archive, loaded from there without a temporary file. */
#include <tcl.h>

static int IsWordChar(Tcl_UniChar ch) {
  return ch == '\'' || Tcl_UniCharIsAlpha(ch);
}

/* textnative::words text: the words of `text` in order, in lower case. */
static int WordsObjCmd(ClientData clientData, Tcl_Interp *interp, int objc,
                       Tcl_Obj *const objv[]) {
  Tcl_Obj *words;
  Tcl_UniChar *text, *word;
  int length, i;
  (void)clientData;
  if (objc != 2) {
    Tcl_WrongNumArgs(interp, 1, objv, "text");
    return TCL_ERROR;
  }
  text = Tcl_GetUnicodeFromObj(objv[1], &length);
  word = (Tcl_UniChar *)Tcl_Alloc(sizeof(Tcl_UniChar) * (length + 1));
  words = Tcl_NewListObj(0, NULL);
  for (i = 0; i < length;) {
    int n = 0;
    while (i < length && IsWordChar(text[i])) {
      word[n++] = Tcl_UniCharToLower(text[i++]);
    }
    if (n == 0) {
      i++;
    } else {
      Tcl_ListObjAppendElement(NULL, words, Tcl_NewUnicodeObj(word, n));
    }
  }
  Tcl_Free((char *)word);
  Tcl_SetObjResult(interp, words);
  return TCL_OK;
}

int Textnative_Init(Tcl_Interp *interp) {
  if (Tcl_InitStubs(interp, "8.6", 0) == NULL) return TCL_ERROR;
  Tcl_CreateObjCommand(interp, "textnative::words", WordsObjCmd, NULL, NULL);
  return Tcl_PkgProvide(interp, "textnative", "1.0");
}
