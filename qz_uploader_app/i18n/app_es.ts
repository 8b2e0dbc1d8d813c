<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="es_ES">
<context>
    <name>qz::app::LanguageMenu</name>
    <message>
        <source>Language</source>
        <translation>Idioma</translation>
    </message>
    <message>
        <source>Same as system</source>
        <translation>Igual que el sistema</translation>
    </message>
</context>
<context>
    <name>qz::app::LocalRunPage</name>
    <message>
        <source>Rendering %1</source>
        <translation>Renderizando %1</translation>
    </message>
    <message>
        <source>Reading the disk</source>
        <translation>Leyendo el disco</translation>
    </message>
    <message>
        <source>Verifying cards</source>
        <translation>Verificando tarjetas</translation>
    </message>
    <message>
        <source>Rendering</source>
        <translation>Renderizando</translation>
    </message>
    <message>
        <source>Sound and reports</source>
        <translation>Reportes y materiales</translation>
    </message>
    <message>
        <source>Uploading to QZ Drive</source>
        <translation>Subiendo a QZ Drive</translation>
    </message>
    <message>
        <source>Uploading to Vistello</source>
        <translation>Subiendo a Vistello</translation>
    </message>
    <message>
        <source>Back</source>
        <translation>Volver</translation>
    </message>
    <message>
        <source>QZ Ferrix · Local mode</source>
        <translation>QZ Ferrix · Modo local</translation>
    </message>
    <message>
        <source>Sign out</source>
        <translation>Cerrar sesión</translation>
    </message>
    <message>
        <source>Log</source>
        <translation>Registro</translation>
    </message>
    <message>
        <source>Copy log</source>
        <translation>Copiar registro</translation>
    </message>
    <message>
        <source>The dailies are in QZ Drive and Vistello, but Varnex has not been told and no email went out. Fix what is listed (Update on this computer) or confirm it as it is.</source>
        <translation>Los dailies están en QZ Drive y Vistello, pero Varnex no fue avisado y no salió ningún correo. Corrige lo que aparece abajo (Actualizar en este equipo) o confírmala tal como está.</translation>
    </message>
    <message>
        <source>Notify Varnex anyway</source>
        <translation>Avisar a Varnex de todos modos</translation>
    </message>
    <message>
        <source>Varnex notified.</source>
        <translation>Varnex avisado.</translation>
    </message>
    <message>
        <source>Process another day</source>
        <translation>Procesar otra jornada</translation>
    </message>
    <message>
        <source>Processing on this computer</source>
        <translation>Procesando en este equipo</translation>
    </message>
    <message>
        <source>Delivered</source>
        <translation>Entregado</translation>
    </message>
    <message>
        <source>Finished with problems</source>
        <translation>Finalizó con problemas</translation>
    </message>
    <message>
        <source>Dailies delivered</source>
        <translation>Dailies entregados</translation>
    </message>
    <message>
        <source>The day did not finish cleanly</source>
        <translation>La jornada no terminó correctamente</translation>
    </message>
    <message>
        <source>1 file</source>
        <translation>1 archivo</translation>
    </message>
    <message>
        <source>%1 files</source>
        <translation>%1 archivos</translation>
    </message>
    <message>
        <source> in </source>
        <translation> en </translation>
    </message>
    <message>
        <source>1 clip</source>
        <translation>1 clip</translation>
    </message>
    <message>
        <source>%1 clips</source>
        <translation>%1 clips</translation>
    </message>
    <message>
        <source>Delivery held</source>
        <translation>Entrega retenida</translation>
    </message>
    <message>
        <source>Review</source>
        <translation>Revisión</translation>
    </message>
    <message>
        <source>1 line copied.</source>
        <translation>1 línea copiada.</translation>
    </message>
    <message>
        <source>%1 lines copied.</source>
        <translation>%1 líneas copiadas.</translation>
    </message>
    <message>
        <source>Varnex marks the day as delivered and sends the dailies email to the post team.</source>
        <translation>Varnex marca la jornada como entregada y envía el correo de dailies al equipo de postproducción.</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Cancelar</translation>
    </message>
    <message>
        <source>Could not notify Varnex. Try again.</source>
        <translation>No se pudo avisar a Varnex. Inténtalo de nuevo.</translation>
    </message>
</context>
<context>
    <name>qz::app::SlateCheckPage</name>
    <message>
        <source>no clap heard</source>
        <translation>no se escuchó el golpe</translation>
    </message>
    <message>
        <source>not checked</source>
        <translation>sin verificar</translation>
    </message>
    <message>
        <source>no slate</source>
        <translation>sin claqueta</translation>
    </message>
    <message>
        <source>off by %1 frames</source>
        <translation>desfase de %1 cuadros</translation>
    </message>
    <message>
        <source>in sync (checked)</source>
        <translation>en sincronía (verificado)</translation>
    </message>
    <message>
        <source>closes here?</source>
        <translation>¿cierra aquí?</translation>
    </message>
    <message>
        <source>no slate: left unsynced</source>
        <translation>sin claqueta: se deja sin sincronizar</translation>
    </message>
    <message>
        <source>closes at frame %1</source>
        <translation>cierra en el cuadro %1</translation>
    </message>
    <message>
        <source>mark the closing frame</source>
        <translation>marca el cuadro de cierre</translation>
    </message>
    <message>
        <source>no clap heard in the WAV</source>
        <translation>no se escuchó el golpe en el WAV</translation>
    </message>
    <message>
        <source>1 clip still needs a closing frame.</source>
        <translation>Falta marcar el cuadro de cierre de 1 clip.</translation>
    </message>
    <message>
        <source>%1 clips still need a closing frame.</source>
        <translation>Falta marcar el cuadro de cierre de %1 clips.</translation>
    </message>
    <message>
        <source>Compute the rules to see what changes.</source>
        <translation>Calcula las reglas para ver qué cambia.</translation>
    </message>
    <message>
        <source>Everything is in sync: process the day as it is.</source>
        <translation>Todo está en sincronía: procesa la jornada tal como está.</translation>
    </message>
    <message>
        <source>Not measured: no slate could be measured, so the sync is not known.</source>
        <translation>Sin medir: no se pudo medir ninguna claqueta, así que la sincronía no se conoce.</translation>
    </message>
    <message>
        <source>1 sync rule ready. The node applies it when it processes the day.</source>
        <translation>1 regla de sincronía lista. El nodo la aplica al procesar la jornada.</translation>
    </message>
    <message>
        <source>%1 sync rules ready. The node applies them when it processes the day.</source>
        <translation>%1 reglas de sincronía listas. El nodo las aplica al procesar la jornada.</translation>
    </message>
    <message>
        <source> · scene %1 take %2</source>
        <translation> · escena %1 toma %2</translation>
    </message>
    <message>
        <source>Consecutive frames. Tap the FIRST one with the sticks fully closed.</source>
        <translation>Cuadros consecutivos. Haz clic en el PRIMERO con las tablillas completamente cerradas.</translation>
    </message>
    <message>
        <source>One of every %1 frames. Tap the first one that already shows the sticks closed; the next strip zooms in around it.</source>
        <translation>Uno de cada %1 cuadros. Haz clic en el primero que ya muestre las tablillas cerradas; la siguiente tira se acerca a su alrededor.</translation>
    </message>
    <message>
        <source>The sound has 1 more hit close by (double sticks?). The strip covers both: mark the first closing you see and it pairs with the nearest hit.</source>
        <translation>El sonido tiene 1 golpe más cerca (¿doble claqueta?). La tira cubre los dos: marca el primer cierre que veas y se empareja con el golpe más próximo.</translation>
    </message>
    <message>
        <source>The sound has %1 more hits close by (double sticks?). The strip covers them all: mark the first closing you see and it pairs with the nearest hit.</source>
        <translation>El sonido tiene %1 golpes más cerca (¿doble claqueta?). La tira los cubre todos: marca el primer cierre que veas y se empareja con el golpe más próximo.</translation>
    </message>
    <message>
        <source>No slate here</source>
        <translation>Sin claqueta aquí</translation>
    </message>
    <message>
        <source>Highlighted: frame %1 (where the audio puts the clap).</source>
        <translation>Resaltado: cuadro %1 (donde el audio ubica el golpe).</translation>
    </message>
    <message>
        <source>%1 · frame %2 of %3</source>
        <translation>%1 · cuadro %2 de %3</translation>
    </message>
    <message>
        <source>Type what the slate says. The clip is named with it and the camera report marks it as verified.</source>
        <translation>Escribe lo que dice la claqueta. El clip se nombra con ese dato y el reporte de cámara lo marca como verificado.</translation>
    </message>
    <message>
        <source>Scene</source>
        <translation>Escena</translation>
    </message>
    <message>
        <source>Take</source>
        <translation>Toma</translation>
    </message>
    <message>
        <source>MOS (no sound)</source>
        <translation>MOS (sin sonido)</translation>
    </message>
    <message>
        <source>False start</source>
        <translation>Falso arranque</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Cancelar</translation>
    </message>
    <message>
        <source>Use this</source>
        <translation>Usar esta</translation>
    </message>
    <message>
        <source>Click a frame to enlarge it.</source>
        <translation>Haz clic en un cuadro para ampliarlo.</translation>
    </message>
    <message>
        <source>Leave as it is</source>
        <translation>Dejar como está</translation>
    </message>
    <message>
        <source>  ·  typed</source>
        <translation>  ·  escrito a mano</translation>
    </message>
    <message>
        <source>Edit…</source>
        <translation>Editar…</translation>
    </message>
    <message>
        <source>Other…</source>
        <translation>Otra…</translation>
    </message>
    <message>
        <source>Change</source>
        <translation>Cambiar</translation>
    </message>
    <message>
        <source>Mark</source>
        <translation>Marcar</translation>
    </message>
    <message>
        <source>Back to the day</source>
        <translation>Volver a la jornada</translation>
    </message>
    <message>
        <source>Slate check</source>
        <translation>Revisión de claquetas</translation>
    </message>
    <message>
        <source>Prepare again</source>
        <translation>Preparar de nuevo</translation>
    </message>
    <message>
        <source>Preparing the slate strips…</source>
        <translation>Preparando las tiras de claqueta…</translation>
    </message>
    <message>
        <source>For each clip, the node found the clap in the sound file and cut the frames where the picture should close the sticks. Tap the FIRST frame with the sticks fully closed (a blurred, half-way frame does not count).</source>
        <translation>Para cada clip, el nodo encontró el golpe en el archivo de sonido y recortó los cuadros donde la imagen debería cerrar la claqueta. Haz clic en el PRIMER cuadro con las tablillas completamente cerradas (un cuadro borroso o a medio cerrar no cuenta).</translation>
    </message>
    <message>
        <source>Result</source>
        <translation>Resultado</translation>
    </message>
    <message>
        <source>Reading the sound files and crossing timecode.</source>
        <translation>Leyendo los archivos de sonido y cruzando timecode.</translation>
    </message>
    <message>
        <source>%1 of %2 clips. Each one decodes a few seconds of camera original.</source>
        <translation>%1 de %2 clips. Cada uno decodifica unos segundos del original de cámara.</translation>
    </message>
    <message>
        <source>Could not prepare the slates: %1</source>
        <translation>No se pudieron preparar las claquetas: %1</translation>
    </message>
    <message>
        <source>Nothing to check: no clip has a sound file to compare with.</source>
        <translation>Nada que verificar: ningún clip tiene un archivo de sonido con el cual compararse.</translation>
    </message>
    <message>
        <source>Matches by timecode · %1</source>
        <translation>Coinciden por timecode · %1</translation>
    </message>
    <message>
        <source>Each picture is the frame where the audio says the clap sounds. Sticks closed = in sync. Open or still moving = tap it and mark the real closing frame.</source>
        <translation>Cada imagen es el cuadro donde el audio indica que suena el golpe. Tablillas cerradas = en sincronía. Abiertas o aún en movimiento = haz clic y marca el cuadro real de cierre.</translation>
    </message>
    <message>
        <source>No timecode match · %1</source>
        <translation>Sin coincidencia de timecode · %1</translation>
    </message>
    <message>
        <source>The camera timecode does not match the recorder on these clips. Mark the closing frame on each so the node can sync them.</source>
        <translation>El timecode de la cámara no coincide con el de la grabadora en estos clips. Marca el cuadro de cierre en cada uno para que el nodo pueda sincronizarlos.</translation>
    </message>
    <message>
        <source>Scene and take to decide · %1</source>
        <translation>Escena y toma por decidir · %1</translation>
    </message>
    <message>
        <source>The sound file, the camera report and the script report disagree on these clips. Read the slate in the frames and pick what it says.</source>
        <translation>El archivo de sonido, el reporte de cámara y el reporte de script no coinciden en estos clips. Lee la pizarra en los cuadros y elige lo que dice.</translation>
    </message>
    <message>
        <source>Computing…</source>
        <translation>Calculando…</translation>
    </message>
    <message>
        <source>Compute rules</source>
        <translation>Calcular reglas</translation>
    </message>
    <message>
        <source>Use these corrections</source>
        <translation>Usar estas correcciones</translation>
    </message>
    <message>
        <source>Use as is</source>
        <translation>Usar tal cual</translation>
    </message>
    <message>
        <source>Could not cut the fine strip: %1</source>
        <translation>No se pudo recortar la tira de detalle: %1</translation>
    </message>
    <message>
        <source>Could not compute the rules: %1</source>
        <translation>No se pudieron calcular las reglas: %1</translation>
    </message>
    <message>
        <source>Slates: %1 measured of %2 · %3 in sync · %4 off · %5 not verified</source>
        <translation>Claquetas: %1 medidas de %2 · %3 en sincronía · %4 desfasadas · %5 sin verificar</translation>
    </message>
    <message>
        <source>  not verified: %1 (%2)</source>
        <translation>  sin verificar: %1 (%2)</translation>
    </message>
</context>
<context>
    <name>qz::app::SetupPage</name>
    <message>
        <source>%1 · scene and take to decide</source>
        <translation>%1 · escena y toma por decidir</translation>
    </message>
    <message>
        <source>Leave as is</source>
        <translation>Dejar como está</translation>
    </message>
    <message>
        <source>Back to the board</source>
        <translation>Volver al tablero</translation>
    </message>
    <message>
        <source>Project settings</source>
        <translation>Ajustes del proyecto</translation>
    </message>
    <message>
        <source>Check for updates</source>
        <translation>Buscar actualizaciones</translation>
    </message>
    <message>
        <source>Sign out</source>
        <translation>Cerrar sesión</translation>
    </message>
    <message>
        <source>Project</source>
        <translation>Proyecto</translation>
    </message>
    <message>
        <source>Retry</source>
        <translation>Reintentar</translation>
    </message>
    <message>
        <source>No film is set up for Nimbara yet. Ask the post producer to save the Nimbara recipe of the project in Varnex.</source>
        <translation>Aún no hay ninguna película configurada para Nimbara. Pide al productor de postproducción que guarde en Varnex la receta de Nimbara del proyecto.</translation>
    </message>
    <message>
        <source>Choose the film</source>
        <translation>Elige la película</translation>
    </message>
    <message>
        <source>Offload folder</source>
        <translation>Carpeta de descarga</translation>
    </message>
    <message>
        <source>Choose…</source>
        <translation>Elegir…</translation>
    </message>
    <message>
        <source>Point it at the whole day folder: cards (folders with an MHL, from Silverstack, YoYotta, OffShoot, ShotPut Pro or the Resolve clone tool) plus the sound roll, LUTs, CDLs and reports the DIT leaves next to them, in whatever folders they use. Cards are picked up once their MHL has been stable for a minute.</source>
        <translation>Indica la carpeta completa de la jornada: tarjetas (carpetas con un MHL, de Silverstack, YoYotta, OffShoot, ShotPut Pro o la herramienta de clonado de Resolve) junto con el rollo de sonido, los LUT, los CDL y los reportes que el DIT deja a su lado, en las carpetas que use. Las tarjetas se toman cuando su MHL lleva un minuto estable.</translation>
    </message>
    <message>
        <source>Email the production</source>
        <translation>Avisar a la producción por correo</translation>
    </message>
    <message>
        <source>Off: the clips are delivered or replaced in QZ Drive and Vistello with no email to the production.</source>
        <translation>Apagado: los clips se entregan o sustituyen en QZ Drive y Vistello sin correo a la producción.</translation>
    </message>
    <message>
        <source>Add a shoot day</source>
        <translation>Agregar una jornada</translation>
    </message>
    <message>
        <source>Shoot day</source>
        <translation>Jornada</translation>
    </message>
    <message>
        <source>Another day or unit from this laptop. All folders are watched; cards upload one at a time, in the order they appear.</source>
        <translation>Otra jornada o unidad desde esta laptop. Se monitorean todas las carpetas; las tarjetas se suben una a la vez, en el orden en que aparecen.</translation>
    </message>
    <message>
        <source>Pick the project, the day and its unit, point QZ Ferrix at the offload folder and start. Every card your offload tool finishes is verified against its MHL and uploaded.</source>
        <translation>Elige el proyecto, la jornada y su unidad, indica a QZ Ferrix la carpeta de descarga e inicia. Cada tarjeta que termine tu herramienta de descarga se verifica contra su MHL y se sube.</translation>
    </message>
    <message>
        <source>Shoot day and unit</source>
        <translation>Jornada y unidad</translation>
    </message>
    <message>
        <source>Use DAY 01, DAY 02…</source>
        <translation>Usa DAY 01, DAY 02…</translation>
    </message>
    <message>
        <source>open</source>
        <translation>abierta</translation>
    </message>
    <message>
        <source>%1/%2 cards already reported to Varnex.</source>
        <translation>%1/%2 tarjetas ya reportadas a Varnex.</translation>
    </message>
    <message>
        <source>New day for this project.</source>
        <translation>Jornada nueva para este proyecto.</translation>
    </message>
    <message>
        <source>New day for this unit. Each unit is its own day in Varnex: its own close, its own dailies.</source>
        <translation>Jornada nueva para esta unidad. Cada unidad es una jornada independiente en Varnex: con su propio cierre y sus propios dailies.</translation>
    </message>
    <message>
        <source>Waiting for a disk named %1… or choose the day folder by hand.</source>
        <translation>Esperando un disco llamado %1… o elige la carpeta de la jornada a mano.</translation>
    </message>
    <message>
        <source>Disk %1 · %2 → %3</source>
        <translation>Disco %1 · %2 → %3</translation>
    </message>
    <message>
        <source> (folder chosen by hand below)</source>
        <translation> (carpeta elegida a mano abajo)</translation>
    </message>
    <message>
        <source>The folder your offload tool copies the cards into, e.g. %1</source>
        <translation>La carpeta donde tu herramienta de descarga copia las tarjetas, p. ej. %1</translation>
    </message>
    <message>
        <source>1 more disk</source>
        <translation>1 disco más</translation>
    </message>
    <message>
        <source>%1 more disks</source>
        <translation>%1 discos más</translation>
    </message>
    <message>
        <source>%1 decisions</source>
        <translation>%1 decisiones</translation>
    </message>
    <message>
        <source>cards already verified</source>
        <translation>tarjetas ya verificadas</translation>
    </message>
    <message>
        <source>1 render already done</source>
        <translation>1 render ya hecho</translation>
    </message>
    <message>
        <source>%1 renders already done</source>
        <translation>%1 renders ya hechos</translation>
    </message>
    <message>
        <source>%1 was interrupted on this computer%2.</source>
        <translation>%1 se interrumpió en este equipo%2.</translation>
    </message>
    <message>
        <source>%1 was already processed on this computer%2.</source>
        <translation>%1 ya se procesó en este equipo%2.</translation>
    </message>
    <message>
        <source>Start over: the cards are verified again and every clip is rendered again. What was already uploaded is kept.</source>
        <translation>Empezar de nuevo: las tarjetas se verifican otra vez y todos los clips se renderizan de nuevo. Lo que ya se subió se conserva.</translation>
    </message>
    <message>
        <source>Resume: the verification is kept, complete renders are reused and only the missing clips are rendered and uploaded.</source>
        <translation>Reanudar: se conserva la verificación, se reutilizan los renders completos y solo se renderizan y suben los clips faltantes.</translation>
    </message>
    <message>
        <source>Update: the verification and the renders are kept; only the clips whose scene, take or sync changed are rendered again and replaced in QZ Drive and Vistello.</source>
        <translation>Actualizar: se conservan la verificación y los renders; solo se vuelven a renderizar los clips cuya escena, toma o sincronía cambió, y se reemplazan en QZ Drive y Vistello.</translation>
    </message>
    <message>
        <source>Resume instead</source>
        <translation>Mejor reanudar</translation>
    </message>
    <message>
        <source>Update instead</source>
        <translation>Mejor actualizar</translation>
    </message>
    <message>
        <source>Start over instead</source>
        <translation>Mejor empezar de nuevo</translation>
    </message>
    <message>
        <source>This day is already being watched from this laptop.</source>
        <translation>Esta jornada ya se está monitoreando desde esta laptop.</translation>
    </message>
    <message>
        <source>This day is on %1 disks (%2): their cards are processed together as one day. </source>
        <translation>Esta jornada está en %1 discos (%2): sus tarjetas se procesan juntas como una sola jornada. </translation>
    </message>
    <message>
        <source>Local mode: the dailies are rendered on this computer (DaVinci Resolve Studio must be open) and delivered to QZ Drive and Vistello. Nothing is uploaded from the disk.</source>
        <translation>Modo local: los dailies se renderizan en este equipo (DaVinci Resolve Studio debe estar abierto) y se entregan a QZ Drive y Vistello. No se sube nada desde el disco.</translation>
    </message>
    <message>
        <source>Reports are written to %1/.qz_uploader and sent to Varnex.</source>
        <translation>Los reportes se escriben en %1/.qz_uploader y se envían a Varnex.</translation>
    </message>
    <message>
        <source>Process with corrections</source>
        <translation>Procesar con correcciones</translation>
    </message>
    <message>
        <source>Process on this computer</source>
        <translation>Procesar en este equipo</translation>
    </message>
    <message>
        <source>Resume on this computer</source>
        <translation>Reanudar en este equipo</translation>
    </message>
    <message>
        <source>Update on this computer</source>
        <translation>Actualizar en este equipo</translation>
    </message>
    <message>
        <source>Add and watch</source>
        <translation>Agregar y monitorear</translation>
    </message>
    <message>
        <source>Start watching</source>
        <translation>Iniciar monitoreo</translation>
    </message>
    <message>
        <source>Could not load your projects: %1</source>
        <translation>No se pudieron cargar tus proyectos: %1</translation>
    </message>
    <message>
        <source>Could not read the folder: %1</source>
        <translation>No se pudo leer la carpeta: %1</translation>
    </message>
    <message>
        <source>Working out the name of every clip…</source>
        <translation>Calculando el nombre de cada clip…</translation>
    </message>
    <message>
        <source>Could not work out the names: %1</source>
        <translation>No se pudieron calcular los nombres: %1</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Cancelar</translation>
    </message>
    <message>
        <source>QZ Ferrix could not read the folder. Cards will still upload as their MHL appears, but nothing was checked.</source>
        <translation>QZ Ferrix no pudo leer la carpeta. Las tarjetas se subirán de todos modos conforme aparezca su MHL, pero no se revisó nada.</translation>
    </message>
    <message>
        <source>Upload without checking the folder?</source>
        <translation>¿Subir sin revisar la carpeta?</translation>
    </message>
    <message>
        <source>Upload anyway</source>
        <translation>Subir de todos modos</translation>
    </message>
    <message>
        <source>No sound in this folder</source>
        <translation>No hay sonido en esta carpeta</translation>
    </message>
    <message>
        <source>The executive dailies of this day would be silent. Drop the sound roll in the day folder before or after starting: QZ Ferrix picks it up on its own.</source>
        <translation>Los dailies ejecutivos de esta jornada quedarían sin sonido. Coloca el rollo de sonido en la carpeta de la jornada antes o después de iniciar: QZ Ferrix lo detecta por sí solo.</translation>
    </message>
    <message>
        <source>Start without sound</source>
        <translation>Iniciar sin sonido</translation>
    </message>
    <message>
        <source>No cards in this folder</source>
        <translation>No hay tarjetas en esta carpeta</translation>
    </message>
    <message>
        <source>No folder with an MHL was found under %1. Is this the day folder? Watching it is fine if the cards are still being offloaded.</source>
        <translation>No se encontró ninguna carpeta con MHL en %1. ¿Es la carpeta de la jornada? Puedes monitorearla si las tarjetas aún se están copiando.</translation>
    </message>
    <message>
        <source>Watch anyway</source>
        <translation>Monitorear de todos modos</translation>
    </message>
    <message>
        <source>The offload folder is not reachable. Is the drive mounted?</source>
        <translation>No se puede acceder a la carpeta de descarga. ¿El disco está montado?</translation>
    </message>
    <message>
        <source>Reviewing the day before processing…</source>
        <translation>Revisando la jornada antes de procesar…</translation>
    </message>
    <message>
        <source>%1 is already %2</source>
        <translation>%1 ya está %2</translation>
    </message>
    <message>
        <source>Varnex has this day closed. New cards will still upload, but the dailies node will not pick them up unless the day is reopened in Varnex. Continue anyway?</source>
        <translation>Varnex tiene esta jornada cerrada. Las tarjetas nuevas se subirán de todos modos, pero el nodo de dailies no las tomará a menos que la jornada se reabra en Varnex. ¿Continuar de todos modos?</translation>
    </message>
    <message>
        <source>Continue</source>
        <translation>Continuar</translation>
    </message>
    <message>
        <source>queued</source>
        <translation>en cola</translation>
    </message>
    <message>
        <source>blocked</source>
        <translation>bloqueada</translation>
    </message>
    <message>
        <source>closed</source>
        <translation>cerrada</translation>
    </message>
    <message>
        <source>processing</source>
        <translation>en proceso</translation>
    </message>
    <message>
        <source>done</source>
        <translation>procesada</translation>
    </message>
    <message>
        <source>delivered</source>
        <translation>entregada</translation>
    </message>
    <message>
        <source>failed</source>
        <translation>con error</translation>
    </message>
</context>
<context>
    <name>qz::app::QzSteps</name>
    <message>
        <source>Disks</source>
        <translation>Discos</translation>
    </message>
    <message>
        <source>Review</source>
        <translation>Revisar</translation>
    </message>
    <message>
        <source>Process</source>
        <translation>Procesar</translation>
    </message>
    <message>
        <source>Delivery</source>
        <translation>Entrega</translation>
    </message>
</context>
<context>
    <name>qz::app::SignInPage</name>
    <message>
        <source>On-set OCF ingest for Nimbara. Sign in with your Varnex account.</source>
        <translation>Ingesta de OCF en set para Nimbara. Inicia sesión con tu cuenta de Varnex.</translation>
    </message>
    <message>
        <source>E-mail</source>
        <translation>Correo electrónico</translation>
    </message>
    <message>
        <source>Password</source>
        <translation>Contraseña</translation>
    </message>
    <message>
        <source>Stay signed in on this computer</source>
        <translation>Mantener la sesión iniciada en este equipo</translation>
    </message>
    <message>
        <source>Keeps the password in the system keyring so QZ Ferrix can sign back in on its own if the session is closed overnight.</source>
        <translation>Guarda la contraseña en el llavero del sistema para que QZ Ferrix pueda volver a iniciar sesión por sí solo si la sesión se cierra durante la noche.</translation>
    </message>
    <message>
        <source>Sign in</source>
        <translation>Iniciar sesión</translation>
    </message>
    <message>
        <source>Check your e-mail</source>
        <translation>Revisa tu correo electrónico</translation>
    </message>
    <message>
        <source>Code</source>
        <translation>Código</translation>
    </message>
    <message>
        <source>Verify</source>
        <translation>Verificar</translation>
    </message>
    <message>
        <source>Back</source>
        <translation>Volver</translation>
    </message>
    <message>
        <source>Change</source>
        <translation>Cambiar</translation>
    </message>
    <message>
        <source>Server</source>
        <translation>Servidor</translation>
    </message>
    <message>
        <source>Varnex (production)</source>
        <translation>Varnex (producción)</translation>
    </message>
    <message>
        <source>Staging (tests only)</source>
        <translation>Staging (solo pruebas)</translation>
    </message>
    <message>
        <source>Done</source>
        <translation>Listo</translation>
    </message>
    <message>
        <source>Varnex sent a 6-digit code to %1. This computer will be remembered, so next time you only need your password.</source>
        <translation>Varnex envió un código de 6 dígitos a %1. Este equipo quedará registrado, así que la próxima vez solo necesitarás tu contraseña.</translation>
    </message>
    <message>
        <source>Connected to staging</source>
        <translation>Conectado a staging</translation>
    </message>
    <message>
        <source>Connected to Varnex</source>
        <translation>Conectado a Varnex</translation>
    </message>
</context>
<context>
    <name>qz::app::UpdateBanner</name>
    <message>
        <source>QZ Ferrix %1 is available (you have %2).</source>
        <translation>QZ Ferrix %1 está disponible (tienes la versión %2).</translation>
    </message>
    <message>
        <source>Downloading QZ Ferrix %1… %2%</source>
        <translation>Descargando QZ Ferrix %1… %2%</translation>
    </message>
    <message>
        <source>Downloading QZ Ferrix %1…</source>
        <translation>Descargando QZ Ferrix %1…</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>Cerrar</translation>
    </message>
    <message>
        <source>Installing QZ Ferrix %1…</source>
        <translation>Instalando QZ Ferrix %1…</translation>
    </message>
    <message>
        <source>Restarting QZ Ferrix…</source>
        <translation>Reiniciando QZ Ferrix…</translation>
    </message>
    <message>
        <source>Could not update automatically: %1. Download it and install it by hand.</source>
        <translation>No se pudo actualizar automáticamente: %1. Descarga la versión e instálala manualmente.</translation>
    </message>
    <message>
        <source>this copy does not run from an installed app</source>
        <translation>esta copia no se ejecuta desde una aplicación instalada</translation>
    </message>
    <message>
        <source>only https addresses are used: %1</source>
        <translation>solo se usan direcciones https: %1</translation>
    </message>
    <message>
        <source>no permission to replace the app (%1)</source>
        <translation>sin permiso para reemplazar la aplicación (%1)</translation>
    </message>
    <message>
        <source>the download does not match the published build</source>
        <translation>la descarga no coincide con la versión publicada</translation>
    </message>
    <message>
        <source>the update was stopped</source>
        <translation>la actualización se detuvo</translation>
    </message>
    <message>
        <source>download failed (no data for %1)</source>
        <translation>la descarga falló (sin datos durante %1)</translation>
    </message>
    <message>
        <source>download failed (HTTP %1)</source>
        <translation>la descarga falló (HTTP %1)</translation>
    </message>
    <message>
        <source>the download was cut short</source>
        <translation>la descarga quedó incompleta</translation>
    </message>
    <message>
        <source>download failed (%1)</source>
        <translation>la descarga falló (%1)</translation>
    </message>
    <message>
        <source>the download could not be unpacked (%1)</source>
        <translation>no se pudo desempaquetar la descarga (%1)</translation>
    </message>
    <message>
        <source>the download could not be unpacked (the link &quot;%1&quot; leads outside the app)</source>
        <translation>no se pudo desempaquetar la descarga (el enlace &quot;%1&quot; lleva fuera de la aplicación)</translation>
    </message>
    <message>
        <source>the download could not be unpacked (the member &quot;%1&quot; has an absolute name)</source>
        <translation>no se pudo desempaquetar la descarga (el elemento &quot;%1&quot; tiene un nombre absoluto)</translation>
    </message>
    <message>
        <source>the download could not be unpacked (the member &quot;%1&quot; is not a file, a folder or a link)</source>
        <translation>no se pudo desempaquetar la descarga (el elemento &quot;%1&quot; no es un archivo, una carpeta ni un enlace)</translation>
    </message>
    <message>
        <source>the download has no app inside</source>
        <translation>la descarga no contiene la aplicación</translation>
    </message>
    <message>
        <source>the downloaded app is incomplete</source>
        <translation>la aplicación descargada está incompleta</translation>
    </message>
    <message>
        <source>the swap script could not be started</source>
        <translation>no se pudo iniciar el script de reemplazo</translation>
    </message>
    <message>
        <source>Download</source>
        <translation>Descargar</translation>
    </message>
    <message>
        <source>Update when the job finishes</source>
        <translation>Actualizar al terminar el trabajo</translation>
    </message>
    <message>
        <source>Update now</source>
        <translation>Actualizar ahora</translation>
    </message>
    <message>
        <source>Could not check for updates: %1</source>
        <translation>No se pudo buscar actualizaciones: %1</translation>
    </message>
    <message>
        <source>QZ Ferrix %1 is the latest version.</source>
        <translation>QZ Ferrix %1 es la versión más reciente.</translation>
    </message>
</context>
<context>
    <name>qz::app::DashboardPage</name>
    <message>
        <source>Paused</source>
        <translation>En pausa</translation>
    </message>
    <message>
        <source>Watching 1 day · no new cards</source>
        <translation>Monitoreando 1 jornada · sin tarjetas nuevas</translation>
    </message>
    <message>
        <source>Watching %1 days · no new cards</source>
        <translation>Monitoreando %1 jornadas · sin tarjetas nuevas</translation>
    </message>
    <message>
        <source>Watching 1 day</source>
        <translation>Monitoreando 1 jornada</translation>
    </message>
    <message>
        <source>Watching %1 days</source>
        <translation>Monitoreando %1 jornadas</translation>
    </message>
    <message>
        <source>Add day</source>
        <translation>Agregar jornada</translation>
    </message>
    <message>
        <source>Pause all</source>
        <translation>Pausar todo</translation>
    </message>
    <message>
        <source>Resume all</source>
        <translation>Reanudar todo</translation>
    </message>
    <message>
        <source>Change project…</source>
        <translation>Cambiar de proyecto…</translation>
    </message>
    <message>
        <source>Check for updates…</source>
        <translation>Buscar actualizaciones…</translation>
    </message>
    <message>
        <source>Sign out %1</source>
        <translation>Cerrar sesión de %1</translation>
    </message>
    <message>
        <source>Watching · no new cards</source>
        <translation>Monitoreando · sin tarjetas nuevas</translation>
    </message>
    <message>
        <source>Watching</source>
        <translation>Monitoreando</translation>
    </message>
    <message>
        <source>Stopped</source>
        <translation>Detenida</translation>
    </message>
    <message>
        <source>%1 of %2 done · %3</source>
        <translation>%1 de %2 completas · %3</translation>
    </message>
    <message>
        <source>no cards yet</source>
        <translation>aún no hay tarjetas</translation>
    </message>
    <message>
        <source>Reports</source>
        <translation>Reportes</translation>
    </message>
    <message>
        <source>Close day</source>
        <translation>Cerrar jornada</translation>
    </message>
    <message>
        <source>Stop watching this day</source>
        <translation>Dejar de monitorear esta jornada</translation>
    </message>
    <message>
        <source>Waiting for the first card. Cards appear here once your offload tool has written their MHL.</source>
        <translation>Esperando la primera tarjeta. Las tarjetas aparecen aquí cuando tu herramienta de descarga escribe su MHL.</translation>
    </message>
    <message>
        <source>Watching is paused.</source>
        <translation>El monitoreo está en pausa.</translation>
    </message>
    <message>
        <source>%1 closed. %2/%3 cards verified; the dailies are queued and the post team has been e-mailed. You can stop watching this day.</source>
        <translation>%1 cerrada. %2/%3 tarjetas verificadas; los dailies están en cola y se envió un correo al equipo de postproducción. Ya puedes dejar de monitorear esta jornada.</translation>
    </message>
    <message>
        <source>%1 closed but blocked: %2/%3 cards verified.%4 Wait for the cards still uploading, fix the ones with problems and close again, or force it.</source>
        <translation>%1 cerrada pero bloqueada: %2/%3 tarjetas verificadas.%4 Espera a que terminen las tarjetas que aún se suben, corrige las que tienen problemas y vuelve a cerrar, o fuerza el cierre.</translation>
    </message>
    <message>
        <source>Queued</source>
        <translation>En cola</translation>
    </message>
    <message>
        <source>Verifying</source>
        <translation>Verificando</translation>
    </message>
    <message>
        <source>Uploading</source>
        <translation>Subiendo</translation>
    </message>
    <message>
        <source>Done</source>
        <translation>Lista</translation>
    </message>
    <message>
        <source>Problems</source>
        <translation>Con problemas</translation>
    </message>
    <message>
        <source>Error</source>
        <translation>Error</translation>
    </message>
    <message>
        <source>%1/%2 files · %3</source>
        <translation>%1/%2 archivos · %3</translation>
    </message>
    <message>
        <source>%1/%2 files · %3 · %4 left</source>
        <translation>%1/%2 archivos · %3 · faltan %4</translation>
    </message>
    <message>
        <source>1 file</source>
        <translation>1 archivo</translation>
    </message>
    <message>
        <source>%1 files</source>
        <translation>%1 archivos</translation>
    </message>
    <message>
        <source> · report written</source>
        <translation> · reporte generado</translation>
    </message>
    <message>
        <source> · report pending</source>
        <translation> · reporte pendiente</translation>
    </message>
    <message>
        <source>Uploaded</source>
        <translation>Subida</translation>
    </message>
    <message>
        <source>%1/%2 files · stopped</source>
        <translation>%1/%2 archivos · detenida</translation>
    </message>
    <message>
        <source>%1/%2 files · no progress for %3 s</source>
        <translation>%1/%2 archivos · sin avance desde hace %3 s</translation>
    </message>
    <message>
        <source>mismatched</source>
        <translation>no coincide</translation>
    </message>
    <message>
        <source>missing</source>
        <translation>falta</translation>
    </message>
    <message>
        <source>failed</source>
        <translation>falló</translation>
    </message>
    <message>
        <source>Finished with problems; see the report</source>
        <translation>Terminó con problemas; revisa el reporte</translation>
    </message>
    <message>
        <source>Failed; will retry</source>
        <translation>Falló; se reintentará</translation>
    </message>
    <message>
        <source>Waiting</source>
        <translation>En espera</translation>
    </message>
    <message>
        <source>Day materials</source>
        <translation>Materiales</translation>
    </message>
    <message>
        <source>uploaded</source>
        <translation>subidos</translation>
    </message>
    <message>
        <source>1 failed</source>
        <translation>1 falló</translation>
    </message>
    <message>
        <source>%1 failed</source>
        <translation>%1 fallaron</translation>
    </message>
    <message>
        <source>uploading</source>
        <translation>subiendo</translation>
    </message>
    <message>
        <source>pending</source>
        <translation>pendientes</translation>
    </message>
    <message>
        <source>: sound without MHL, LUTs, CDLs, reports. The node reads them next to the cards.</source>
        <translation>: sonido sin MHL, LUTs, CDLs, reportes. El nodo los lee junto a las tarjetas.</translation>
    </message>
    <message>
        <source>Failed: %1%2. Retried on the next pass.</source>
        <translation>Fallaron: %1%2. Se reintentarán en la siguiente pasada.</translation>
    </message>
    <message>
        <source>Activity</source>
        <translation>Actividad</translation>
    </message>
    <message>
        <source>Stop watching %1?</source>
        <translation>¿Dejar de monitorear %1?</translation>
    </message>
    <message>
        <source>Cards already uploaded stay in Varnex. New cards in this folder will not upload until you add the day again.</source>
        <translation>Las tarjetas ya subidas permanecen en Varnex. Las tarjetas nuevas de esta carpeta no se subirán hasta que vuelvas a agregar la jornada.</translation>
    </message>
    <message>
        <source>Keep watching</source>
        <translation>Seguir monitoreando</translation>
    </message>
    <message>
        <source>Stop</source>
        <translation>Detener</translation>
    </message>
    <message>
        <source>Close %1?</source>
        <translation>¿Cerrar %1?</translation>
    </message>
    <message>
        <source>Varnex will check that every card of this day uploaded and verified, from this laptop or any other, queue the dailies and e-mail the post team.</source>
        <translation>Varnex verificará que todas las tarjetas de esta jornada se hayan subido y verificado, desde esta laptop o cualquier otra, pondrá los dailies en cola y enviará un correo al equipo de postproducción.</translation>
    </message>
    <message>
        <source>1 card is still uploading here: close the day once it finishes.</source>
        <translation>1 tarjeta aún se está subiendo desde aquí: cierra la jornada cuando termine.</translation>
    </message>
    <message>
        <source>%1 cards are still uploading here: close the day once they finish.</source>
        <translation>%1 tarjetas aún se están subiendo desde aquí: cierra la jornada cuando terminen.</translation>
    </message>
    <message>
        <source>1 card has problems: the day will be blocked unless you force it.</source>
        <translation>1 tarjeta tiene problemas: la jornada quedará bloqueada a menos que la fuerces.</translation>
    </message>
    <message>
        <source>%1 cards have problems: the day will be blocked unless you force it.</source>
        <translation>%1 tarjetas tienen problemas: la jornada quedará bloqueada a menos que la fuerces.</translation>
    </message>
    <message>
        <source>Note for the post team (optional)</source>
        <translation>Nota para el equipo de postproducción (opcional)</translation>
    </message>
    <message>
        <source>e.g. B002 re-copied after a card error</source>
        <translation>p. ej. B002 copiada de nuevo tras un error de tarjeta</translation>
    </message>
    <message>
        <source>Queue the dailies anyway (skip the cards with problems)</source>
        <translation>Poner los dailies en cola de todos modos (omitir las tarjetas con problemas)</translation>
    </message>
    <message>
        <source>Not yet</source>
        <translation>Todavía no</translation>
    </message>
    <message>
        <source>Could not close the day: %1</source>
        <translation>No se pudo cerrar la jornada: %1</translation>
    </message>
    <message>
        <source>More</source>
        <translation>Más</translation>
    </message>
</context>
<context>
    <name>qz::app::ProjectSettingsPage</name>
    <message>
        <source>Back to the day</source>
        <translation>Volver a la jornada</translation>
    </message>
    <message>
        <source>Project settings</source>
        <translation>Ajustes del proyecto</translation>
    </message>
    <message>
        <source>Decided once per project. Each change is saved as you make it.</source>
        <translation>Se deciden una vez por proyecto. Cada cambio se guarda al momento.</translation>
    </message>
    <message>
        <source>Process the day on this computer instead of uploading it</source>
        <translation>Procesar la jornada en este equipo en lugar de subirla</translation>
    </message>
    <message>
        <source>Card verification</source>
        <translation>Verificación de tarjetas</translation>
    </message>
    <message>
        <source>Trust the DATA</source>
        <translation>Confiar en el DATA</translation>
    </message>
    <message>
        <source>In the background</source>
        <translation>En segundo plano</translation>
    </message>
    <message>
        <source>Before rendering</source>
        <translation>Antes de renderizar</translation>
    </message>
    <message>
        <source>Taxi disk name</source>
        <translation>Nombre del disco taxi</translation>
    </message>
    <message>
        <source>Upload speed</source>
        <translation>Velocidad de subida</translation>
    </message>
    <message>
        <source>No limit</source>
        <translation>Sin límite</translation>
    </message>
    <message>
        <source>Parallel uploads</source>
        <translation>Subidas en paralelo</translation>
    </message>
    <message>
        <source>Schedule</source>
        <translation>Horario</translation>
    </message>
    <message>
        <source>empty = always</source>
        <translation>vacío = siempre</translation>
    </message>
</context>
<context>
    <name>qz::app::ReviewFindingsList</name>
    <message>
        <source>The disk «%1» has a folder for this day and is not part of it.</source>
        <translation>El disco «%1» tiene una carpeta de esta jornada y no forma parte de ella.</translation>
    </message>
    <message>
        <source>Rename it so it starts with the taxi disk name, or choose its folder, and check again.</source>
        <translation>Renómbralo para que empiece con el nombre del disco taxi, o elige su carpeta, y verifica de nuevo.</translation>
    </message>
    <message>
        <source>Review</source>
        <translation>Revisión</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Cancelar</translation>
    </message>
    <message>
        <source>Process anyway</source>
        <translation>Procesar de todos modos</translation>
    </message>
    <message>
        <source>Process</source>
        <translation>Procesar</translation>
    </message>
</context>
<context>
    <name>qz::app::DayScanPanel</name>
    <message>
        <source>Cards</source>
        <translation>Tarjetas</translation>
    </message>
    <message>
        <source>none found</source>
        <translation>no se encontraron</translation>
    </message>
    <message>
        <source>Is this the day folder? Cards are the folders with an MHL.</source>
        <translation>¿Es esta la carpeta de la jornada? Las tarjetas son las carpetas con un MHL.</translation>
    </message>
    <message>
        <source>Sound</source>
        <translation>Sonido</translation>
    </message>
    <message>
        <source>1 roll</source>
        <translation>1 rollo</translation>
    </message>
    <message>
        <source>%1 rolls</source>
        <translation>%1 rollos</translation>
    </message>
    <message>
        <source>verified against its MHL</source>
        <translation>verificado contra su MHL</translation>
    </message>
    <message>
        <source>1 file</source>
        <translation>1 archivo</translation>
    </message>
    <message>
        <source>%1 files</source>
        <translation>%1 archivos</translation>
    </message>
    <message>
        <source>no MHL: uploaded as day materials</source>
        <translation>sin MHL: se sube como material de la jornada</translation>
    </message>
    <message>
        <source>not found</source>
        <translation>no encontrado</translation>
    </message>
    <message>
        <source>The executive dailies would be silent. Drop the sound roll in the day folder; it uploads on its own.</source>
        <translation>Los dailies ejecutivos saldrían sin sonido. Coloca el rollo de sonido en la carpeta de la jornada; se sube por separado.</translation>
    </message>
    <message>
        <source>Metadata</source>
        <translation>Metadatos</translation>
    </message>
    <message>
        <source>Ignored</source>
        <translation>Ignorados</translation>
    </message>
    <message>
        <source>stays on the disk: %1</source>
        <translation>se queda en el disco: %1</translation>
    </message>
    <message>
        <source>Total %1. Cards are verified against their MHL; sound without MHL, LUTs, CDLs and metadata travel next to them so the dailies node can use them.</source>
        <translation>Total %1. Las tarjetas se verifican contra su MHL; el sonido sin MHL, los LUTs, los CDLs y los metadatos viajan junto a ellas para que el nodo de dailies pueda usarlos.</translation>
    </message>
    <message>
        <source>What will upload</source>
        <translation>Qué se subirá</translation>
    </message>
    <message>
        <source>Rescan</source>
        <translation>Volver a escanear</translation>
    </message>
</context>
<context>
    <name>qz::app::PrecheckPanel</name>
    <message>
        <source>Checking sound against camera…</source>
        <translation>Comprobando el sonido contra la cámara…</translation>
    </message>
    <message>
        <source>Could not check: %1</source>
        <translation>No se pudo verificar: %1</translation>
    </message>
    <message>
        <source>Not checked yet</source>
        <translation>Aún sin verificar</translation>
    </message>
    <message>
        <source>No sound files in the day folder</source>
        <translation>No hay archivos de sonido en la carpeta de la jornada</translation>
    </message>
    <message>
        <source>1 clip has sound that does not match by timecode</source>
        <translation>1 clip tiene sonido que no coincide por timecode</translation>
    </message>
    <message>
        <source>%1 clips have sound that does not match by timecode</source>
        <translation>%1 clips tienen sonido que no coincide por timecode</translation>
    </message>
    <message>
        <source>1 clip without sound · %1 partial</source>
        <translation>1 clip sin sonido · parciales: %1</translation>
    </message>
    <message>
        <source>%1 clips without sound · %2 partial</source>
        <translation>%1 clips sin sonido · parciales: %2</translation>
    </message>
    <message>
        <source>%1 of %2 clips match their sound by timecode</source>
        <translation>%1 de %2 clips coinciden con su sonido por timecode</translation>
    </message>
    <message>
        <source>By timecode</source>
        <translation>Por timecode</translation>
    </message>
    <message>
        <source>%1 complete · %2 partial · %3 without sound · %4 WAV unused</source>
        <translation>%1 completos · %2 parciales · %3 sin sonido · %4 WAV sin usar</translation>
    </message>
    <message>
        <source>camera clock</source>
        <translation>reloj de la cámara</translation>
    </message>
    <message>
        <source>order</source>
        <translation>orden</translation>
    </message>
    <message>
        <source>Likely pairs</source>
        <translation>Posibles pares</translation>
    </message>
    <message>
        <source> (by %1; the slate must be measured to sync them)</source>
        <translation> (por %1; hay que medir la claqueta para sincronizarlos)</translation>
    </message>
    <message>
        <source>No sound</source>
        <translation>Sin sonido</translation>
    </message>
    <message>
        <source>WAV without clip</source>
        <translation>WAV sin clip</translation>
    </message>
    <message>
        <source>Processing now would sync by timecode and those clips would come out silent. Check the slates to mark where they close; the day is then processed already corrected.</source>
        <translation>Si procesas ahora, la sincronía será por timecode y esos clips saldrían sin sonido. Verifica las claquetas para marcar dónde cierran; la jornada se procesa entonces ya corregida.</translation>
    </message>
    <message>
        <source>Timecode matches. Checking the slates confirms the sync on the picture before rendering (a few minutes); clips without sound come out silent, as MOS and off-speed takes should.</source>
        <translation>El timecode coincide. Verificar las claquetas confirma la sincronía sobre la imagen antes del render (unos minutos); los clips sin sonido salen en silencio, como deben salir las tomas MOS y a velocidad distinta.</translation>
    </message>
    <message>
        <source>Slates checked: everything in sync. Process the day as it is.</source>
        <translation>Claquetas verificadas: todo está sincronizado. Procesa la jornada tal como está.</translation>
    </message>
    <message>
        <source>Slates not measured: no clip could be measured, so the sync is not checked. Process the day as it is or check the slates again.</source>
        <translation>Claquetas sin medir: no se pudo medir ningún clip, así que la sincronía no está verificada. Procesa la jornada tal como está o vuelve a verificar las claquetas.</translation>
    </message>
    <message>
        <source>Slates checked: 1 sync correction ready; the node applies it when it processes the day.</source>
        <translation>Claquetas verificadas: 1 corrección de sincronía lista; el nodo la aplica al procesar la jornada.</translation>
    </message>
    <message>
        <source>Slates checked: %1 sync corrections ready; the node applies them when it processes the day.</source>
        <translation>Claquetas verificadas: %1 correcciones de sincronía listas; el nodo las aplica al procesar la jornada.</translation>
    </message>
    <message>
        <source>Sync check</source>
        <translation>Verificación de sincronía</translation>
    </message>
    <message>
        <source>Check again</source>
        <translation>Verificar de nuevo</translation>
    </message>
    <message>
        <source>Check slates again</source>
        <translation>Verificar claquetas de nuevo</translation>
    </message>
    <message>
        <source>Check slates</source>
        <translation>Verificar claquetas</translation>
    </message>
    <message>
        <source>Preview names</source>
        <translation>Ver nombres</translation>
    </message>
    <message>
        <source>Ask the agent</source>
        <translation>Preguntar al agente</translation>
    </message>
    <message>
        <source>The day has no sound WAV files.</source>
        <translation>La jornada no tiene archivos WAV de sonido.</translation>
    </message>
    <message>
        <source>The camera timecode is not time of day on the whole day (it differs from the camera clock): syncing by timecode will not work.</source>
        <translation>El timecode de la cámara no es hora del día en toda la jornada (difiere del reloj de la cámara): sincronizar por timecode no funcionará.</translation>
    </message>
    <message>
        <source>1 clip without a WAV by timecode has a likely match by %1: the slate must be measured to sync it.</source>
        <translation>1 clip sin WAV por timecode tiene una coincidencia probable por %1: hay que medir la claqueta para sincronizarlo.</translation>
    </message>
    <message>
        <source>%1 clips without a WAV by timecode have a likely match by %2: the slate must be measured to sync them.</source>
        <translation>%1 clips sin WAV por timecode tienen una coincidencia probable por %2: hay que medir la claqueta para sincronizarlos.</translation>
    </message>
    <message>
        <source>1 clip with no WAV nearby: probably no production sound (false start, MOS, the sound mixer did not record).</source>
        <translation>1 clip sin WAV cercano: probablemente no hay sonido de producción (falso arranque, MOS, el sonidista no grabó).</translation>
    </message>
    <message>
        <source>%1 clips with no WAV nearby: probably no production sound (false start, MOS, the sound mixer did not record).</source>
        <translation>%1 clips sin WAV cercano: probablemente no hay sonido de producción (falso arranque, MOS, el sonidista no grabó).</translation>
    </message>
</context>
<context>
    <name>qz::app::NamesPreviewDialog</name>
    <message>
        <source>No scene or take: delivered with the camera file name</source>
        <translation>Sin escena ni toma: sale con el nombre de cámara</translation>
    </message>
    <message>
        <source>Another clip has the same scene, take and camera</source>
        <translation>Otro clip tiene la misma escena, toma y cámara</translation>
    </message>
    <message>
        <source>Scene written with one digit</source>
        <translation>Escena escrita con un dígito</translation>
    </message>
    <message>
        <source>Scene and take to decide in Check slates</source>
        <translation>Escena y toma por decidir en Verificar claquetas</translation>
    </message>
    <message>
        <source>%1 clips, as they will be delivered</source>
        <translation>%1 clips, como se van a entregar</translation>
    </message>
    <message>
        <source>Every clip has a clean scene and take name.</source>
        <translation>Todos los clips tienen nombre de escena y toma limpio.</translation>
    </message>
    <message>
        <source>1 clip needs a look before processing.</source>
        <translation>1 clip conviene revisarlo antes de procesar.</translation>
    </message>
    <message>
        <source>%1 clips need a look before processing.</source>
        <translation>%1 clips conviene revisarlos antes de procesar.</translation>
    </message>
    <message>
        <source>Camera %1 · %2</source>
        <translation>Cámara %1 · %2</translation>
    </message>
</context>
<context>
    <name>qz::app::AgentDialog</name>
    <message>
        <source>The assistant gave no answer.</source>
        <translation>El asistente no dio respuesta.</translation>
    </message>
    <message>
        <source>thinking…</source>
        <translation>pensando…</translation>
    </message>
    <message>
        <source>reading: %1</source>
        <translation>leyendo: %1</translation>
    </message>
    <message>
        <source>read: %1</source>
        <translation>leyó: %1</translation>
    </message>
    <message>
        <source>Agent · %1</source>
        <translation>Agente · %1</translation>
    </message>
    <message>
        <source>Fast</source>
        <translation>Rápido</translation>
    </message>
    <message>
        <source>Deep</source>
        <translation>Profundo</translation>
    </message>
    <message>
        <source>Clear the conversation</source>
        <translation>Borrar la conversación</translation>
    </message>
    <message>
        <source>Describe what you see; it reads this computer (timecodes, levels, where the slate closes) and explains the cause. Nothing changes without your click.</source>
        <translation>Describe lo que ves; el agente lee este equipo (timecodes, niveles, dónde cierra la claqueta) y explica la causa. Nada cambia sin tu clic.</translation>
    </message>
    <message>
        <source>For example: «A_0043C003 only has sound for the first seconds» or «why is the sound late in the whole day?»</source>
        <translation>Por ejemplo: «A_0043C003 solo tiene sonido los primeros segundos» o «¿por qué el sonido va tarde en toda la jornada?»</translation>
    </message>
    <message>
        <source>Ask about this day</source>
        <translation>Pregunta sobre esta jornada</translation>
    </message>
    <message>
        <source>Send</source>
        <translation>Enviar</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>Cerrar</translation>
    </message>
</context>
<context>
    <name>qz::app::SnackHost</name>
    <message>
        <source>Could not save the setting: %1</source>
        <translation>No se pudo guardar el ajuste: %1</translation>
    </message>
    <message>
        <source>the preferences file cannot be written: %1</source>
        <translation>no se puede escribir el archivo de preferencias: %1</translation>
    </message>
    <message>
        <source>the preferences file is damaged: %1</source>
        <translation>el archivo de preferencias está dañado: %1</translation>
    </message>
    <message>
        <source>Dismiss</source>
        <translation>Cerrar aviso</translation>
    </message>
</context>
<context>
    <name>qz::app::AppLocalizations</name>
    <message>
        <source>  %1 ↔ %2: audio early by 1 frame (%3 s) → rule %4</source>
        <translation>  %1 ↔ %2: audio adelantado por 1 cuadro (%3 s) → regla %4</translation>
    </message>
    <message>
        <source>  %1 ↔ %2: audio early by %5 frames (%3 s) → rule %4</source>
        <translation>  %1 ↔ %2: audio adelantado por %5 cuadros (%3 s) → regla %4</translation>
    </message>
    <message>
        <source>  %1 ↔ %2: audio late by 1 frame (%3 s) → rule %4</source>
        <translation>  %1 ↔ %2: audio con retraso de 1 cuadro (%3 s) → regla %4</translation>
    </message>
    <message>
        <source>  %1 ↔ %2: audio late by %5 frames (%3 s) → rule %4</source>
        <translation>  %1 ↔ %2: audio con retraso de %5 cuadros (%3 s) → regla %4</translation>
    </message>
    <message>
        <source>1 clip with a timecode that is not time of day (%1 … %2): the jam was lost for part of the day.</source>
        <translation>1 clip con un timecode que no es hora del día (%1 … %2): se perdió el jam durante parte de la jornada.</translation>
    </message>
    <message>
        <source>%3 clips with a timecode that is not time of day (%1 … %2): the jam was lost for part of the day.</source>
        <translation>%3 clips con un timecode que no es hora del día (%1 … %2): se perdió el jam durante parte de la jornada.</translation>
    </message>
</context>
<context>
    <name>qz::app::Uploads</name>
    <message>
        <source>The upload core stopped unexpectedly. Resume to relaunch it.</source>
        <translation>El núcleo de subida se detuvo inesperadamente. Reanuda para relanzarlo.</translation>
    </message>
    <message>
        <source>Watching %1.</source>
        <translation>Monitoreando %1.</translation>
    </message>
    <message>
        <source>Stop failed: %1</source>
        <translation>No se pudo detener: %1</translation>
    </message>
    <message>
        <source>Stopped watching.</source>
        <translation>Se dejó de monitorear.</translation>
    </message>
    <message>
        <source>Closed: %1 cards verified, dailies queued.</source>
        <translation>Cerrada: %1 tarjetas verificadas, dailies en cola.</translation>
    </message>
    <message>
        <source>Closed but blocked: %1 cards verified.</source>
        <translation>Cerrada pero bloqueada: %1 tarjetas verificadas.</translation>
    </message>
    <message>
        <source>Could not close the day: %1</source>
        <translation>No se pudo cerrar la jornada: %1</translation>
    </message>
    <message>
        <source>Found 1 card (%1)</source>
        <translation>Se encontró 1 tarjeta (%1)</translation>
    </message>
    <message>
        <source>Found %1 cards (%2)</source>
        <translation>Se encontraron %1 tarjetas (%2)</translation>
    </message>
    <message>
        <source>1 loose file</source>
        <translation>1 archivo suelto</translation>
    </message>
    <message>
        <source>%1 loose files</source>
        <translation>%1 archivos sueltos</translation>
    </message>
    <message>
        <source>%1 and %2 (sound, LUT, CDL, metadata)</source>
        <translation>%1 y %2 (sonido, LUT, CDL, metadatos)</translation>
    </message>
    <message>
        <source>No sound in the folder: the executive dailies would be silent. Add the sound roll to the day folder and it uploads on its own.</source>
        <translation>No hay sonido en la carpeta: los dailies ejecutivos quedarían mudos. Añade el rollo de sonido a la carpeta del día y se sube solo.</translation>
    </message>
    <message>
        <source>Card %1 uploaded and verified.</source>
        <translation>Tarjeta %1 subida y verificada.</translation>
    </message>
    <message>
        <source>Card %1 finished with problems. See the report.</source>
        <translation>La tarjeta %1 terminó con problemas. Revisa el informe.</translation>
    </message>
    <message>
        <source>Day materials uploaded: 1 file (sound, LUT, CDL, metadata).</source>
        <translation>Materiales del día subidos: 1 archivo (sonido, LUT, CDL, metadatos).</translation>
    </message>
    <message>
        <source>Day materials uploaded: %1 files (sound, LUT, CDL, metadata).</source>
        <translation>Materiales del día subidos: %1 archivos (sonido, LUT, CDL, metadatos).</translation>
    </message>
    <message>
        <source>Day materials: 1 file failed, retried on the next pass.</source>
        <translation>Materiales del día: 1 archivo falló, se reintentan en la próxima pasada.</translation>
    </message>
    <message>
        <source>Day materials: %1 files failed, retried on the next pass.</source>
        <translation>Materiales del día: %1 archivos fallaron, se reintentan en la próxima pasada.</translation>
    </message>
    <message>
        <source>Card %1: no progress for %2 s.</source>
        <translation>Tarjeta %1: sin avance desde hace %2 s.</translation>
    </message>
</context>
<context>
    <name>qz::app::LocalRuns</name>
    <message>
        <source>Resuming %1 on this computer.</source>
        <translation>Reanudando %1 en este equipo.</translation>
    </message>
    <message>
        <source>Processing %1 on this computer.</source>
        <translation>Procesando %1 en este equipo.</translation>
    </message>
    <message>
        <source>Day %1 delivered.</source>
        <translation>Jornada %1 entregada.</translation>
    </message>
    <message>
        <source>Day %1 finished with problems.</source>
        <translation>La jornada %1 terminó con problemas.</translation>
    </message>
</context>
<context>
    <name>qz::app::UploadController</name>
    <message>
        <source>The upload core stopped.</source>
        <translation>El núcleo de subida se detuvo.</translation>
    </message>
    <message>
        <source>Could not hand the renewed session to the core: %1</source>
        <translation>No se pudo pasar la sesión renovada al núcleo: %1</translation>
    </message>
</context>
</TS>
